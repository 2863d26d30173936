#include "modules/oscillators/InterpolationKernel.h"

#include "dsp/Maths.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace tonegraph {

namespace {

constexpr int kLength = InterpolationKernel::kPrototypeLength;
constexpr int kCosines = (kLength + 1) / 2;   // a type I filter: 384 cosine coefficients
constexpr int kReferenceCount = kCosines + 1; // extremal frequencies of the exchange
constexpr int kGridDensity = 16;
constexpr int kMaxIterations = 40;
constexpr double kConvergence = 0.0001; // spread of the extremal errors relative to the largest
constexpr double kSmallestDenominator = 0.00001;
constexpr double kCoincidence = 1e-7; // cosine distance at which the interpolant is its node value
constexpr double kTwoPi = 2.0 * std::numbers::pi;

struct Band {
    double lower;
    double upper;
    double desired;
    double weight;
};

// The two bands, with edges relative to the 64-times rate (0.45 / 64 and 0.775 / 64). The edges are
// the float values of those fractions, as the kernel has always been built with them.
Band passBand() {
    // ds / (1 - 10^-0.004): the ratio of an 85 dB stop band (ds = 10^-4.25) to the pass-band
    // deviation of a 0.08 dB ripple.
    const double stopDeviation = maths::pow(10.0, -4.25);
    const double passDeviation = 1.0 - maths::pow(10.0, -static_cast<double>(0.004f));
    return {0.0, static_cast<double>(0.00703125f), 1.0, stopDeviation / passDeviation};
}

Band stopBand() {
    return {static_cast<double>(0.00703125f + 0.005078125f), 0.5, 0.0, 1.0};
}

// The dense frequency grid: frequency, its cosine, desired response and weight of every point,
// and where the second band begins.
struct Grid {
    std::vector<double> frequency;
    std::vector<double> cosine;
    std::vector<double> desired;
    std::vector<double> weight;
    int stopStart = 0;

    int size() const { return static_cast<int>(frequency.size()); }

    void addBand(const Band& band) {
        const double spacing = 0.5 / (kGridDensity * kCosines);
        const int points = static_cast<int>((band.upper - band.lower) / spacing + 0.5);
        for (int i = 0; i < points; ++i) {
            frequency.push_back(i == points - 1 ? band.upper : band.lower + i * spacing);
            desired.push_back(band.desired);
            weight.push_back(band.weight);
        }
    }
};

Grid makeGrid() {
    Grid grid;
    grid.addBand(passBand());
    grid.stopStart = grid.size();
    grid.addBand(stopBand());
    for (double f : grid.frequency) {
        grid.cosine.push_back(maths::cos(kTwoPi * f));
    }
    // The error sums take grid points in pairs: an odd grid gets one unused point, whose cosine
    // (outside -1 .. 1) matches no node.
    if (grid.size() % 2 != 0) {
        grid.cosine.push_back(2.0);
    }
    return grid;
}

// The cosine polynomial that takes the alternating values y at the reference abscissas x, in
// barycentric form with weights ad.
struct Interpolant {
    std::vector<double> x = std::vector<double>(kReferenceCount);
    std::vector<double> ad = std::vector<double>(kReferenceCount);
    std::vector<double> y = std::vector<double>(kReferenceCount);
    double deviation = 0.0;

    void fit(const Grid& grid, const std::vector<int>& reference) {
        for (int i = 0; i < kReferenceCount; ++i) {
            x[i] = grid.cosine[reference[i]];
        }
        for (int i = 0; i < kReferenceCount; ++i) {
            // The factor 2 keeps the product of 384 distances near 1 for well-spread abscissas.
            double denominator = 1.0;
            for (int k = 0; k < kReferenceCount; ++k) {
                if (k != i) {
                    denominator *= 2.0 * (x[i] - x[k]);
                }
            }
            if (std::fabs(denominator) < kSmallestDenominator) {
                denominator = kSmallestDenominator;
            }
            ad[i] = 1.0 / denominator;
        }
        // The level delta at which the weighted error alternates on the reference set.
        double numerator = 0.0;
        double denominator = 0.0;
        double sign = 1.0;
        for (int i = 0; i < kReferenceCount; ++i) {
            numerator += ad[i] * grid.desired[reference[i]];
            denominator += sign * ad[i] / grid.weight[reference[i]];
            sign = -sign;
        }
        deviation = numerator / denominator;
        sign = 1.0;
        for (int i = 0; i < kReferenceCount; ++i) {
            y[i] = grid.desired[reference[i]] - sign * deviation / grid.weight[reference[i]];
            sign = -sign;
        }
    }

    // The interpolant at the frequency whose cosine is c.
    double at(double c) const {
        double numerator = 0.0;
        double denominator = 0.0;
        for (int i = 0; i < kReferenceCount; ++i) {
            const double d = c - x[i];
            if (std::fabs(d) < kCoincidence) {
                return y[i];
            }
            const double term = ad[i] / d;
            numerator += term * y[i];
            denominator += term;
        }
        return numerator / denominator;
    }

    // The weighted error W (D - A) on the whole grid. Sums node by node over the grid, which keeps
    // the inner loop free of dependencies; grid points that coincide with a node take its value.
    void error(const Grid& grid, const std::vector<int>& reference, std::vector<double>& numerator,
               std::vector<double>& denominator, std::vector<double>& out) const {
        const int size = grid.size();
        const int paddedSize = static_cast<int>(grid.cosine.size());
        const double* cosine = grid.cosine.data();
        std::fill(numerator.begin(), numerator.end(), 0.0);
        std::fill(denominator.begin(), denominator.end(), 0.0);
        // Two grid points per step: the divisions dominate the design time, and a packed division
        // costs no more than a single one. The cosines, numerator and denominator have room for an even
        // number of points (see makeGrid).
        using Pair = double __attribute__((vector_size(16)));
        const Pair one = {1.0, 1.0};
        for (int i = 0; i < kReferenceCount; ++i) {
            const Pair xi = {x[i], x[i]};
            const Pair adi = {ad[i], ad[i]};
            const Pair yi = {y[i], y[i]};
            double* num = numerator.data();
            double* den = denominator.data();
            for (int j = 0; j < paddedSize; j += 2) {
                Pair c;
                Pair n;
                Pair m;
                std::memcpy(&c, cosine + j, sizeof c);
                std::memcpy(&n, num + j, sizeof n);
                std::memcpy(&m, den + j, sizeof m);
                Pair d = c - xi;
                d = d == 0.0 ? one : d; // a node itself: replaced below
                const Pair term = adi / d;
                n += term * yi;
                m += term;
                std::memcpy(num + j, &n, sizeof n);
                std::memcpy(den + j, &m, sizeof m);
            }
        }
        for (int j = 0; j < size; ++j) {
            out[j] = numerator[j] / denominator[j];
        }
        // Cosines fall along the grid, so the points near node i lie next to its grid point. Going
        // through the nodes backwards lets the first node within reach win, as in at().
        for (int i = kReferenceCount - 1; i >= 0; --i) {
            for (int j = reference[i]; j >= 0 && std::fabs(cosine[j] - x[i]) < kCoincidence; --j) {
                out[j] = y[i];
            }
            for (int j = reference[i] + 1; j < size && std::fabs(cosine[j] - x[i]) < kCoincidence; ++j) {
                out[j] = y[i];
            }
        }
        for (int j = 0; j < size; ++j) {
            out[j] = grid.weight[j] * (grid.desired[j] - out[j]);
        }
    }
};

// The new reference set: the local extrema of the error within each band, made to alternate in sign
// (of neighbours with the same sign the larger stays), then thinned to 385 by dropping the smallest.
std::vector<int> findExtrema(const Grid& grid, const std::vector<double>& error) {
    std::vector<int> found;
    const int bandEdges[3] = {0, grid.stopStart, grid.size()};
    for (int band = 0; band < 2; ++band) {
        const int first = bandEdges[band];
        const int last = bandEdges[band + 1] - 1;
        for (int j = first; j <= last; ++j) {
            const double e = error[j];
            if (e > 0.0) {
                if ((j == first || e >= error[j - 1]) && (j == last || e > error[j + 1])) {
                    found.push_back(j);
                }
            } else if (e < 0.0) {
                if ((j == first || e <= error[j - 1]) && (j == last || e < error[j + 1])) {
                    found.push_back(j);
                }
            }
        }
    }
    auto magnitude = [&](int j) { return std::fabs(error[j]); };
    auto sameSign = [&](int a, int b) { return (error[a] > 0.0) == (error[b] > 0.0); };

    std::vector<int> alternating;
    for (int j : found) {
        if (!alternating.empty() && sameSign(alternating.back(), j)) {
            if (magnitude(j) > magnitude(alternating.back())) {
                alternating.back() = j;
            }
        } else {
            alternating.push_back(j);
        }
    }
    while (static_cast<int>(alternating.size()) > kReferenceCount) {
        if (static_cast<int>(alternating.size()) == kReferenceCount + 1) {
            // One too many: dropping an inner extremum would break the alternation.
            if (magnitude(alternating.front()) < magnitude(alternating.back())) {
                alternating.erase(alternating.begin());
            } else {
                alternating.pop_back();
            }
            continue;
        }
        std::size_t smallest = 0;
        for (std::size_t i = 1; i < alternating.size(); ++i) {
            if (magnitude(alternating[i]) < magnitude(alternating[smallest])) {
                smallest = i;
            }
        }
        alternating.erase(alternating.begin() + static_cast<std::ptrdiff_t>(smallest));
        // Its two neighbours now have the same sign: keep the larger.
        if (smallest > 0 && smallest < alternating.size() &&
            sameSign(alternating[smallest - 1], alternating[smallest])) {
            const std::size_t drop = magnitude(alternating[smallest - 1]) < magnitude(alternating[smallest])
                                         ? smallest - 1
                                         : smallest;
            alternating.erase(alternating.begin() + static_cast<std::ptrdiff_t>(drop));
        }
    }
    return alternating;
}

} // namespace

KernelPrototype designKernelPrototype() {
    const Grid grid = makeGrid();
    const int size = grid.size();
    std::vector<int> reference(kReferenceCount);
    for (int i = 0; i < kReferenceCount; ++i) {
        reference[i] = i * (size - 1) / kCosines;
    }
    KernelPrototype result;
    Interpolant interpolant;
    std::vector<double> error(size);
    std::vector<double> numerator(grid.cosine.size());
    std::vector<double> denominator(grid.cosine.size());
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        result.iterations = iteration + 1;
        interpolant.fit(grid, reference);
        interpolant.error(grid, reference, numerator, denominator, error);
        std::vector<int> next = findExtrema(grid, error);
        if (static_cast<int>(next.size()) < kReferenceCount) {
            break; // cannot happen for an exact alternation; keep the last reference
        }
        reference = std::move(next);
        double largest = 0.0;
        double smallest = HUGE_VAL;
        for (int j : reference) {
            largest = std::max(largest, std::fabs(error[j]));
            smallest = std::min(smallest, std::fabs(error[j]));
        }
        if ((largest - smallest) / largest < kConvergence) {
            result.converged = true;
            break;
        }
    }
    interpolant.fit(grid, reference);
    result.deviation = std::fabs(interpolant.deviation);

    // Frequency sampling: the amplitude response at k / 767 gives the taps by an inverse cosine
    // transform. cosTable[m] = cos(2 pi m / 767); (n - 383) k is reduced modulo 767.
    std::vector<double> amplitude(kCosines);
    for (int k = 0; k < kCosines; ++k) {
        amplitude[k] = interpolant.at(maths::cos(kTwoPi * k / kLength));
    }
    std::vector<double> cosTable(kLength);
    for (int m = 0; m < kLength; ++m) {
        cosTable[m] = maths::cos(kTwoPi * m / kLength);
    }
    result.taps.assign(kLength, 0.0);
    const int centre = kCosines - 1;
    for (int n = 0; n < kLength; ++n) {
        const int offset = std::abs(n - centre); // the same terms for n and 766 - n: exact symmetry
        double sum = amplitude[0];
        for (int k = 1; k < kCosines; ++k) {
            sum += 2.0 * amplitude[k] * cosTable[(offset * k) % kLength];
        }
        result.taps[n] = sum / kLength;
    }
    return result;
}

InterpolationKernel::InterpolationKernel() : InterpolationKernel(designKernelPrototype().taps) {}

InterpolationKernel::InterpolationKernel(const std::vector<double>& prototype) {
    // h'(0 .. 768): the prototype in float with two zeros appended, each phase f (the values
    // f + 64k) normalised to a sum of 1 so that every phase passes direct current unchanged.
    float normalised[kPhases * kTaps + 1] = {};
    for (int n = 0; n < kPrototypeLength; ++n) {
        normalised[n] = static_cast<float>(prototype[n]);
    }
    for (int f = 0; f < kPhases; ++f) {
        double sum = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            sum += normalised[f + kPhases * k];
        }
        for (int k = 0; k < kTaps; ++k) {
            normalised[f + kPhases * k] = static_cast<float>(normalised[f + kPhases * k] / sum);
        }
    }
    for (int f = 0; f < kPhases; ++f) {
        for (int group = 0; group < 3; ++group) {
            for (int m = 0; m < 4; ++m) {
                const int k = kTaps - 1 - 4 * group - m;
                const float value = normalised[f + kPhases * k];
                entries[f][8 * group + m] = value;
                entries[f][8 * group + 4 + m] = normalised[f + 1 + kPhases * k] - value;
            }
        }
    }
}

#if defined(__SSE2__)
template <typename Sample>
void InterpolationKernel::addReads(const Sample* base, const std::int32_t* first, const std::int32_t* entry,
                                   const float* fraction, int n, float* out) const noexcept {
    // Byte offsets, so that each address is one register plus the offset.
    const auto* sampleBytes = reinterpret_cast<const char*>(base);
    const auto* entryBytes = reinterpret_cast<const char*>(entries[0]);
    for (int i = 0; i < n; i += 4) {
        const __m128i t = _mm_castps_si128(_mm_load_ps(fraction + i));
        auto lane = [&](int m, __m128i spread) {
            return laneSums(reinterpret_cast<const Sample*>(sampleBytes + first[i + m]),
                            reinterpret_cast<const float*>(entryBytes + entry[i + m]),
                            _mm_castsi128_ps(spread));
        };
        const __m128 a = lane(0, _mm_shuffle_epi32(t, _MM_SHUFFLE(0, 0, 0, 0)));
        const __m128 b = lane(1, _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 1, 1, 1)));
        const __m128 c = lane(2, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 2, 2, 2)));
        const __m128 d = lane(3, _mm_shuffle_epi32(t, _MM_SHUFFLE(3, 3, 3, 3)));
        _mm_storeu_ps(out + i, _mm_add_ps(_mm_loadu_ps(out + i), fourReadTotals(a, b, c, d)));
    }
}
#endif

void InterpolationKernel::interpolateAdd(const std::int16_t* samples, const double* positions, int count,
                                         float* out) const noexcept {
    int done = 0;
#if defined(__SSE2__)
    // Runs of up to 64 reads. First the index arithmetic of the whole run, two positions per
    // instruction, into small arrays; then the reads, which no longer wait for it. A run whose
    // reads lie close together (a table read at pitch, away from its wrap) converts the samples it
    // weights to float once, and its reads load floats directly.
    constexpr int kRun = 64;
    constexpr int kWindow = 128; // samples converted at most: about 64 reads of up to 1.8 samples
    alignas(16) std::int32_t first[kRun];
    alignas(16) std::int32_t entry[kRun];
    alignas(16) float fraction[kRun];
    alignas(16) float window[kWindow];
    const __m128d phases = _mm_set1_pd(kPhases);
    while (count - done >= 4) {
        const int n = std::min(kRun, (count - done) & ~3);
        const double* at = positions + done;
        __m128d lowest = _mm_loadu_pd(at);
        __m128d highest = lowest;
        for (int i = 0; i < n; i += 4) {
            // As in interpolate: the whole sample, the phase and the fraction t of four positions.
            // Their whole parts fit in 32 bits, so the 32-bit truncation equals the 64-bit one.
            const __m128d p01 = _mm_loadu_pd(at + i);
            const __m128d p23 = _mm_loadu_pd(at + i + 2);
            lowest = _mm_min_pd(lowest, _mm_min_pd(p01, p23));
            highest = _mm_max_pd(highest, _mm_max_pd(p01, p23));
            const __m128i whole01 = _mm_cvttpd_epi32(p01);
            const __m128i whole23 = _mm_cvttpd_epi32(p23);
            const __m128d u01 = _mm_mul_pd(_mm_sub_pd(p01, _mm_cvtepi32_pd(whole01)), phases);
            const __m128d u23 = _mm_mul_pd(_mm_sub_pd(p23, _mm_cvtepi32_pd(whole23)), phases);
            const __m128i phase01 = _mm_cvttpd_epi32(u01);
            const __m128i phase23 = _mm_cvttpd_epi32(u23);
            const __m128 t = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(u01, _mm_cvtepi32_pd(phase01))),
                                           _mm_cvtpd_ps(_mm_sub_pd(u23, _mm_cvtepi32_pd(phase23))));
            const __m128i whole = _mm_unpacklo_epi64(whole01, whole23);
            const __m128i phase = _mm_unpacklo_epi64(phase01, phase23);
            // Samples d - 5 .. d + 6; the entry 96 f bytes in: 64 f + 32 f.
            _mm_store_si128(reinterpret_cast<__m128i*>(first + i), _mm_sub_epi32(whole, _mm_set1_epi32(5)));
            _mm_store_si128(reinterpret_cast<__m128i*>(entry + i),
                            _mm_add_epi32(_mm_slli_epi32(phase, 6), _mm_slli_epi32(phase, 5)));
            _mm_store_ps(fraction + i, t);
        }
        static_assert(kEntryFloats * sizeof(float) == 96);
        const int low =
            static_cast<int>(_mm_cvtsd_f64(_mm_min_sd(lowest, _mm_unpackhi_pd(lowest, lowest)))) - 5;
        const int high =
            static_cast<int>(_mm_cvtsd_f64(_mm_max_sd(highest, _mm_unpackhi_pd(highest, highest)))) + 6;
        const int span = high - low + 1;
        if (span <= kWindow) {
            int k = 0;
            for (; k + 4 <= span; k += 4) {
                _mm_store_ps(window + k, fourSamples(samples + low + k));
            }
            for (; k < span; ++k) {
                window[k] = samples[low + k];
            }
            // Byte offsets into the window: 4 (first - low).
            for (int i = 0; i < n; i += 4) {
                const __m128i at = _mm_load_si128(reinterpret_cast<const __m128i*>(first + i));
                _mm_store_si128(reinterpret_cast<__m128i*>(first + i),
                                _mm_slli_epi32(_mm_sub_epi32(at, _mm_set1_epi32(low)), 2));
            }
            addReads(window, first, entry, fraction, n, out + done);
        } else {
            // Byte offsets into the table: 2 first.
            for (int i = 0; i < n; i += 4) {
                const __m128i at = _mm_load_si128(reinterpret_cast<const __m128i*>(first + i));
                _mm_store_si128(reinterpret_cast<__m128i*>(first + i), _mm_slli_epi32(at, 1));
            }
            addReads(samples, first, entry, fraction, n, out + done);
        }
        done += n;
    }
#endif
    for (; done < count; ++done) {
        out[done] += interpolate(samples, positions[done]);
    }
}

const InterpolationKernel& interpolationKernel() {
    static const InterpolationKernel kernel;
    return kernel;
}

} // namespace tonegraph
