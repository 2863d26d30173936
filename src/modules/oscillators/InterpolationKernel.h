// The program-wide band-limited interpolation kernel with which the spectral oscillator reads its
// 16-bit wavetables at fractional positions. Its prototype is a 767-tap equiripple low-pass filter
// at 64 points per table sample, designed with the Parks-McClellan (Remez exchange) algorithm; the
// table keeps it as 64 phases of 12 taps, each with its difference to the next phase, so that a read
// interpolates linearly between phases.
#pragma once

#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tonegraph {

// The designed prototype and how the design went.
struct KernelPrototype {
    std::vector<double> taps; // h(0 .. 766), symmetric about h(383)
    int iterations = 0;       // exchange iterations run (at most 40)
    bool converged = false;   // the extremal errors became equal within 1e-4 before the limit
    double deviation = 0.0;   // the weighted error level of the final reference set
};

// Designs the prototype in double precision (a few tens of milliseconds): pass band 0 .. 0.45 and
// stop band from 0.775 of the table rate (over the 64-times rate: 0.00703 and 0.01211), weighted
// as a 0.08 dB pass-band ripple against an 85 dB stop-band attenuation.
KernelPrototype designKernelPrototype();

class InterpolationKernel {
public:
    static constexpr int kTaps = 12;        // table samples weighted by one read
    static constexpr int kPhases = 64;      // phases per table sample
    static constexpr int kEntryFloats = 24; // 12 coefficients and their 12 differences
    static constexpr int kPrototypeLength = 767;

    // Designs the prototype and fills the table.
    InterpolationKernel();
    // Fills the table from the given prototype taps (kPrototypeLength values).
    explicit InterpolationKernel(const std::vector<double>& prototype);

    // The band-limited value of a 16-bit signal at a position in samples (>= 0; the read position
    // of the signal, not a time). Full scale (32767) reads as 1.0. samples must be readable from
    // index trunc(position) - 5 to trunc(position) + 6. Twelve multiply-adds in float, no branches.
    float interpolate(const std::int16_t* samples, double position) const noexcept;

#if defined(__SSE2__)
    // interpolate at four positions, the four values in one register; each is exactly the value
    // interpolate returns for its position.
    __m128 interpolateFour(const std::int16_t* samples, const double* positions) const noexcept;
#endif

    // Adds the values at count positions to out: out[i] += interpolate(samples, positions[i]), bit
    // for bit, for i = 0 .. count - 1. Positions lie below 2^31. The fast way to make many reads:
    // the index arithmetic runs two positions per instruction, and the samples a run of reads
    // weights are converted to float once rather than at every read.
    void interpolateAdd(const std::int16_t* samples, const double* positions, int count,
                        float* out) const noexcept;

    // Entry f (phase f) holds three groups of eight floats; group g has the coefficients h'(f + 64k)
    // for the taps k = 11 - 4g, 10 - 4g, 9 - 4g, 8 - 4g, then their differences h'(f + 1 + 64k) -
    // h'(f + 64k). h' is the prototype, converted to float and normalised phase by phase to a sum of 1,
    // with h'(767) = h'(768) = 0. Group g weights the four consecutive samples d - 5 + 4g .. d - 2 + 4g.
    alignas(16) float entries[kPhases][kEntryFloats];

private:
#if defined(__SSE2__)
    // Four consecutive samples as floats (exact: every 16-bit value is a float).
    static __m128 fourSamples(const std::int16_t* first) noexcept;
    static __m128 fourSamples(const float* first) noexcept;
    // The four lane sums of one read, before the horizontal sum: first points at the first of the
    // twelve samples weighted, entry at the phase's coefficients, and t holds the fraction between
    // that phase and the next in all four lanes. Lane m sums the products of group 0, 1, 2 in order.
    template <typename Sample>
    static __m128 laneSums(const Sample* first, const float* entry, __m128 t) noexcept;
    // The four lane sums of the read at a position.
    __m128 laneSums(const std::int16_t* samples, double position) const noexcept;
    // The values of four reads from their lane sums: per read (lane 0 + lane 2) + (lane 1 + lane
    // 3), as in interpolate, scaled to full 16-bit scale.
    static __m128 fourReadTotals(__m128 a, __m128 b, __m128 c, __m128 d) noexcept;
    // Adds four reads to out per step: byte offsets of the first sample (from base) and of the
    // entry (from entries[0]), and fractions of n reads, n a multiple of 4.
    template <typename Sample>
    void addReads(const Sample* base, const std::int32_t* first, const std::int32_t* entry,
                  const float* fraction, int n, float* out) const noexcept;
#endif
};

// The program's one kernel, designed on the first call (the first instrument makes that call, so
// the design happens while the song is being built). Read-only afterwards.
const InterpolationKernel& interpolationKernel();

#if defined(__SSE2__)
inline __m128 InterpolationKernel::fourSamples(const std::int16_t* first) noexcept {
    const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first));
    return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16));
}

inline __m128 InterpolationKernel::fourSamples(const float* first) noexcept {
    return _mm_loadu_ps(first);
}

template <typename Sample>
inline __m128 InterpolationKernel::laneSums(const Sample* first, const float* entry, __m128 t) noexcept {
    __m128 sum = _mm_setzero_ps();
    for (int group = 0; group < 3; ++group) {
        const __m128 values = _mm_load_ps(entry + 8 * group);
        const __m128 differences = _mm_load_ps(entry + 8 * group + 4);
        sum = _mm_add_ps(
            sum, _mm_mul_ps(_mm_add_ps(values, _mm_mul_ps(t, differences)), fourSamples(first + 4 * group)));
    }
    return sum;
}

inline __m128 InterpolationKernel::laneSums(const std::int16_t* samples, double position) const noexcept {
    const auto whole = static_cast<std::int64_t>(position);
    const double u = (position - static_cast<double>(whole)) * kPhases;
    const int phase = static_cast<int>(u);
    const float t = static_cast<float>(u - phase);
    return laneSums(samples + whole - 5, entries[phase], _mm_set1_ps(t));
}

inline __m128 InterpolationKernel::fourReadTotals(__m128 a, __m128 b, __m128 c, __m128 d) noexcept {
    const __m128 ab = _mm_add_ps(_mm_movelh_ps(a, b), _mm_movehl_ps(b, a));
    const __m128 cd = _mm_add_ps(_mm_movelh_ps(c, d), _mm_movehl_ps(d, c));
    const __m128 total = _mm_add_ps(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_mul_ps(total, _mm_set1_ps(0.000030518509f));
}

inline __m128 InterpolationKernel::interpolateFour(const std::int16_t* samples,
                                                   const double* positions) const noexcept {
    const __m128 a = laneSums(samples, positions[0]);
    const __m128 b = laneSums(samples, positions[1]);
    const __m128 c = laneSums(samples, positions[2]);
    const __m128 d = laneSums(samples, positions[3]);
    return fourReadTotals(a, b, c, d);
}
#endif

inline float InterpolationKernel::interpolate(const std::int16_t* samples, double position) const noexcept {
#if defined(__SSE2__)
    const __m128 sum = laneSums(samples, position);
    // Horizontal sum: (lane 0 + lane 2) + (lane 1 + lane 3).
    const __m128 pairs = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    const float total = _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
#else
    const auto whole = static_cast<std::int64_t>(position);
    const double u = (position - static_cast<double>(whole)) * kPhases;
    const int phase = static_cast<int>(u);
    const float t = static_cast<float>(u - phase);
    const float* entry = entries[phase];
    const std::int16_t* x = samples + whole - 5;
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int group = 0; group < 3; ++group) {
        const float* values = entry + 8 * group;
        const float* differences = values + 4;
        for (int m = 0; m < 4; ++m) {
            lane[m] += (values[m] + t * differences[m]) * static_cast<float>(x[4 * group + m]);
        }
    }
    const float total = (lane[0] + lane[2]) + (lane[1] + lane[3]);
#endif
    // 1 / 32767 in float: full 16-bit scale reads as 1.0.
    return total * 0.000030518509f;
}

} // namespace tonegraph
