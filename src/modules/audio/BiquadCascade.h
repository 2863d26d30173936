// Chain of up to five second-order filter sections over one channel, with linear coefficient glide:
// the owner designs new target coefficients (in double precision) as often as once per sub-block,
// and the next process call moves the coefficients in use to them sample by sample, so cutoff and
// gain changes make no clicks. Also holds the section designs its owners use: analogue low-pass
// prototypes, the low-pass to high-pass substitution, the bilinear transform, peaking and shelving
// sections.
#pragma once

#include "dsp/LastResult.h"

namespace tonegraph {

// One section: H(z) = (b0 + b1/z + b2/z^2) / (1 + a1/z + a2/z^2) once normalised. While it serves
// as an analogue prototype, the same fields hold H(s) = (b0 + b1 s + b2 s^2) / (a0 + a1 s + a2 s^2)
// with the cutoff at 1 rad/s. The default is a pass-through.
struct FilterSection {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a0 = 1.0;
    double a1 = 0.0;
    double a2 = 0.0;
    int order = 2;       // 1 for a first-order section (b2 = a2 = 0), else 2
    float state2 = 0.0f; // second delay element (transposed direct form II)
    float state1 = 0.0f; // first delay element

    // Copies the six coefficients and the order, never the states.
    void copyCoefficients(const FilterSection& source) noexcept {
        b0 = source.b0;
        b1 = source.b1;
        b2 = source.b2;
        a0 = source.a0;
        a1 = source.a1;
        a2 = source.a2;
        order = source.order;
    }
    // True when b0, b1, b2, a1 and a2 are all equal (a0 is not compared: sections in use are
    // normalised).
    bool sameCoefficients(const FilterSection& other) const noexcept {
        return b0 == other.b0 && b1 == other.b1 && b2 == other.b2 && a1 == other.a1 && a2 == other.a2;
    }

    // Analogue prototype: substitutes 1/s for s, which turns a low-pass with its cutoff at 1 rad/s
    // into the high-pass with the same cutoff (the coefficients of each polynomial reverse order).
    void toHighPass() noexcept;
    // Analogue prototype to digital section: bilinear transform, prewarped so that 1 rad/s lands on
    // frequency (Hz, 0 < frequency < sampleRate / 2). The result has a0 = 1.
    void bilinear(double frequency, double sampleRate) noexcept;
    // The same with cotangent = 1 / prewarp(frequency, sampleRate) computed by the caller, who may
    // share it between sections designed at one frequency.
    void bilinearCotangent(double cotangent) noexcept;
    // Divides all six coefficients by a0 (nothing to do when a0 is 1).
    void normalise() noexcept;
};

// Analogue low-pass prototypes, cutoff 1 rad/s, numerator 1. The two A/B sections together make a
// fourth-order Butterworth low-pass.
inline constexpr FilterSection kButterworth4A{1.0, 0.0, 0.0, 1.0, 0.765367, 1.0, 2};
inline constexpr FilterSection kButterworth4B{1.0, 0.0, 0.0, 1.0, 1.847759, 1.0, 2};
inline constexpr FilterSection kButterworth2{1.0, 0.0, 0.0, 1.0, 1.414213562, 1.0, 2};
inline constexpr FilterSection kFirstOrderLowPass{1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1};

// tan(pi frequency / sampleRate): the analogue frequency (in units of the design's 1 rad/s) that
// the bilinear transform maps onto frequency (Hz).
double prewarp(double frequency, double sampleRate) noexcept;

// Peaking section (normalised): gain gainDb (dB, boost or cut) at frequency (Hz), 0 dB far from it;
// q > 0 sets the width (the boost's bandwidth is frequency / q).
FilterSection peakingSection(double frequency, double gainDb, double q, double sampleRate) noexcept;
// The same from warped = prewarp(frequency, sampleRate) and level = 10^(gainDb / 20), which the
// caller may keep from an earlier design.
FilterSection peakingSectionPrewarped(double warped, double gainDb, double level, double q) noexcept;
// Low shelf (normalised): gain gainDb (dB) below frequency (Hz), 0 dB at the top of the band.
FilterSection lowShelfSection(double frequency, double gainDb, double sampleRate) noexcept;
// High shelf (normalised): 0 dB at zero frequency, gain gainDb (dB) at the top of the band.
FilterSection highShelfSection(double frequency, double gainDb, double sampleRate) noexcept;

class BiquadCascade {
public:
    static constexpr int kMaxSections = 5;

    // Zeroes the delay elements of all sections; coefficients and count stay.
    void clearState() noexcept;

    // Filters n samples from in to out through the first count sections; in may equal out. Each
    // section whose targets differ from its coefficients glides to them linearly over the n samples
    // and holds them exactly from the end of the call. Sections must be normalised (a0 = 1). The
    // arithmetic and the delay elements are single precision; works in place in out, so it needs
    // no work buffers and n has no upper limit.
    void process(const float* in, float* out, int n) noexcept;

    // The same as first.process(inFirst, outFirst, n) and second.process(inSecond, outSecond, n),
    // sample for sample, for two channels filtered alike (a stereo filter): while both cascades
    // hold the same coefficients and targets, the two channels run in two lanes of one SSE
    // register, which takes about the time of one channel alone. The two channels' buffers must
    // not overlap.
    static void processPair(BiquadCascade& first, BiquadCascade& second, const float* inFirst,
                            float* outFirst, const float* inSecond, float* outSecond, int n) noexcept;

    // A linear output gain: the first sample is multiplied by value, each later one by step more
    // than the one before (value += step after each sample, in float).
    struct GainRamp {
        float value;
        float step;
    };
    // processPair, with every output sample of both channels multiplied by the ramp's gain in
    // the same pass; ramp.value ends at the gain the next sample would take.
    static void processPair(BiquadCascade& first, BiquadCascade& second, const float* inFirst,
                            float* outFirst, const float* inSecond, float* outSecond, int n,
                            GainRamp& ramp) noexcept;

    // count and the coefficients of source's sections in use become this cascade's sections and
    // targets (so nothing glides); the states stay. source may be this cascade.
    void copyDesignFrom(const BiquadCascade& source) noexcept;

    // The owner writes these directly: sections to set coefficients at once, targets to glide.
    FilterSection sections[kMaxSections];
    FilterSection targets[kMaxSections];
    int count = 1; // sections in use, 1..kMaxSections
};

} // namespace tonegraph
