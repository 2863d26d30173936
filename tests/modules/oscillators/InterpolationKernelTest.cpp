#include "modules/oscillators/InterpolationKernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace tonegraph {
namespace {

constexpr int kLength = 767;
constexpr int kCentre = 383;
constexpr int kCosines = 384;
constexpr double kPassEdge = 0.45 / 64; // of the 64-times rate
constexpr double kStopEdge = 0.775 / 64;
const double kStopDeviation = std::pow(10.0, -85.0 / 20);       // 85 dB
const double kPassDeviation = 1.0 - std::pow(10.0, -0.08 / 20); // 0.08 dB
const double kPassWeight = kStopDeviation / kPassDeviation;

// Amplitude response sum over n of h(n) cos(2 pi f (n - centre)) of a symmetric filter, at f, with
// the cosines from the Chebyshev recurrence.
double amplitudeAt(const std::vector<double>& h, int centre, double f) {
    const double c1 = std::cos(2.0 * std::numbers::pi * f);
    double previous = 1.0;
    double current = c1;
    double sum = h[centre];
    for (int m = 1; centre + m < static_cast<int>(h.size()); ++m) {
        sum += 2.0 * h[centre + m] * current;
        const double next = 2.0 * c1 * current - previous;
        previous = current;
        current = next;
    }
    return sum;
}

struct ResponseSummary {
    double passLowDb = 0;
    double passHighDb = 0;
    double stopDb = -1000;
    std::vector<double> extrema; // weighted error at its alternating extrema, in frequency order
};

// Measures a symmetric prototype on a grid five times denser than the design grid.
ResponseSummary measure(const std::vector<double>& h, int centre, double dcGain) {
    ResponseSummary summary;
    const int points = 5 * 16 * kCosines * 2; // over 0 .. 0.5
    std::vector<double> passError;
    std::vector<double> stopError;
    double passLow = 10;
    double passHigh = 0;
    double stopPeak = 0;
    for (int i = 0; i <= points; ++i) {
        const double f = 0.5 * i / points;
        const bool pass = f <= kPassEdge;
        const bool stop = f >= kStopEdge;
        if (!pass && !stop) {
            continue;
        }
        const double a = amplitudeAt(h, centre, f) / dcGain;
        if (pass) {
            passLow = std::min(passLow, a);
            passHigh = std::max(passHigh, a);
            passError.push_back(kPassWeight * (1.0 - a));
        } else {
            stopPeak = std::max(stopPeak, std::fabs(a));
            stopError.push_back(-a);
        }
    }
    summary.passLowDb = 20 * std::log10(passLow);
    summary.passHighDb = 20 * std::log10(passHigh);
    summary.stopDb = 20 * std::log10(stopPeak);
    // The extremum of each run of equal sign, per band; neighbours of equal sign merge.
    for (const std::vector<double>* band : {&passError, &stopError}) {
        double best = 0;
        for (std::size_t i = 0; i <= band->size(); ++i) {
            const bool endRun = i == band->size() || (best != 0 && ((*band)[i] > 0) != (best > 0));
            if (endRun) {
                if (!summary.extrema.empty() && (summary.extrema.back() > 0) == (best > 0)) {
                    summary.extrema.back() =
                        std::fabs(best) > std::fabs(summary.extrema.back()) ? best : summary.extrema.back();
                } else if (best != 0) {
                    summary.extrema.push_back(best);
                }
                best = 0;
            }
            if (i < band->size() && std::fabs((*band)[i]) > std::fabs(best)) {
                best = (*band)[i];
            }
        }
    }
    return summary;
}

// A second design route, written differently from the one under test: the same bands and grid, but
// in long double, solving the linear system of the alternation conditions for the cosine
// coefficients directly (Gaussian elimination), evaluating with Clenshaw's recurrence, taking one
// extremum per sign run of the error, and iterating until the reference set stops changing.
std::vector<double> slowDesign() {
    using Real = long double;
    const Real spacing = 0.5L / (16 * kCosines);
    std::vector<Real> frequency;
    std::vector<Real> desired;
    std::vector<Real> weight;
    struct BandSpec {
        Real lower, upper, desired, weight;
    };
    const BandSpec bands[2] = {
        {0.0L, static_cast<Real>(0.00703125f), 1.0L,
         static_cast<Real>(kStopDeviation) / (1.0L - std::pow(10.0L, -static_cast<Real>(0.004f)))},
        {static_cast<Real>(0.00703125f + 0.005078125f), 0.5L, 0.0L, 1.0L},
    };
    int stopStart = 0;
    for (int b = 0; b < 2; ++b) {
        if (b == 1) {
            stopStart = static_cast<int>(frequency.size());
        }
        const int n = static_cast<int>((bands[b].upper - bands[b].lower) / spacing + 0.5L);
        for (int i = 0; i < n; ++i) {
            frequency.push_back(i == n - 1 ? bands[b].upper : bands[b].lower + i * spacing);
            desired.push_back(bands[b].desired);
            weight.push_back(bands[b].weight);
        }
    }
    const int size = static_cast<int>(frequency.size());
    const int unknowns = kCosines + 1;
    std::vector<Real> xs(size);
    for (int j = 0; j < size; ++j) {
        xs[j] = std::cos(2.0L * std::numbers::pi_v<Real> * frequency[j]);
    }
    std::vector<int> reference(unknowns);
    for (int i = 0; i < unknowns; ++i) {
        reference[i] = i * (size - 1) / kCosines;
    }
    std::vector<Real> coefficients(kCosines);
    for (int iteration = 0; iteration < 60; ++iteration) {
        // Rows: sum over m of a_m T_m(x_i) + (-1)^i delta / W_i = D_i.
        std::vector<Real> matrix(static_cast<std::size_t>(unknowns) * (unknowns + 1));
        auto at = [&](int row, int column) -> Real& {
            return matrix[static_cast<std::size_t>(row) * (unknowns + 1) + column];
        };
        for (int i = 0; i < unknowns; ++i) {
            const Real x = xs[reference[i]];
            Real tPrevious = 1.0L;
            Real t = x;
            at(i, 0) = 1.0L;
            for (int m = 1; m < kCosines; ++m) {
                at(i, m) = t;
                const Real next = 2.0L * x * t - tPrevious;
                tPrevious = t;
                t = next;
            }
            at(i, kCosines) = (i % 2 == 0 ? 1.0L : -1.0L) / weight[reference[i]];
            at(i, unknowns) = desired[reference[i]];
        }
        for (int column = 0; column < unknowns; ++column) {
            int pivot = column;
            for (int row = column + 1; row < unknowns; ++row) {
                if (std::fabs(at(row, column)) > std::fabs(at(pivot, column))) {
                    pivot = row;
                }
            }
            for (int c = column; c <= unknowns; ++c) {
                std::swap(at(column, c), at(pivot, c));
            }
            for (int row = column + 1; row < unknowns; ++row) {
                const Real factor = at(row, column) / at(column, column);
                if (factor != 0) {
                    for (int c = column; c <= unknowns; ++c) {
                        at(row, c) -= factor * at(column, c);
                    }
                }
            }
        }
        std::vector<Real> solution(unknowns);
        for (int row = unknowns - 1; row >= 0; --row) {
            Real sum = at(row, unknowns);
            for (int c = row + 1; c < unknowns; ++c) {
                sum -= at(row, c) * solution[c];
            }
            solution[row] = sum / at(row, row);
        }
        std::copy(solution.begin(), solution.begin() + kCosines, coefficients.begin());

        std::vector<Real> error(size);
        for (int j = 0; j < size; ++j) {
            // Clenshaw: sum over m of a_m T_m(x).
            Real b1 = 0;
            Real b2 = 0;
            for (int m = kCosines - 1; m >= 1; --m) {
                const Real b0 = coefficients[m] + 2.0L * xs[j] * b1 - b2;
                b2 = b1;
                b1 = b0;
            }
            const Real a = coefficients[0] + xs[j] * b1 - b2;
            error[j] = weight[j] * (desired[j] - a);
        }
        std::vector<int> next;
        for (int b = 0; b < 2; ++b) {
            const int first = b == 0 ? 0 : stopStart;
            const int last = b == 0 ? stopStart : size;
            int best = -1;
            for (int j = first; j <= last; ++j) {
                const bool endRun = j == last || (best >= 0 && (error[j] > 0) != (error[best] > 0));
                if (endRun && best >= 0) {
                    if (!next.empty() && (error[next.back()] > 0) == (error[best] > 0)) {
                        if (std::fabs(error[best]) > std::fabs(error[next.back()])) {
                            next.back() = best;
                        }
                    } else {
                        next.push_back(best);
                    }
                    best = -1;
                }
                if (j < last && error[j] != 0 && (best < 0 || std::fabs(error[j]) > std::fabs(error[best]))) {
                    best = j;
                }
            }
        }
        // Thin to the reference size by dropping adjacent pairs (which keeps the alternation), the
        // pair with the smaller larger member first; a single surplus goes from the weaker end.
        while (static_cast<int>(next.size()) > unknowns) {
            if (static_cast<int>(next.size()) == unknowns + 1) {
                if (std::fabs(error[next.front()]) < std::fabs(error[next.back()])) {
                    next.erase(next.begin());
                } else {
                    next.pop_back();
                }
                continue;
            }
            std::size_t pair = 0;
            Real pairSize = HUGE_VALL;
            for (std::size_t i = 0; i + 1 < next.size(); ++i) {
                const Real s = std::max(std::fabs(error[next[i]]), std::fabs(error[next[i + 1]]));
                if (s < pairSize) {
                    pairSize = s;
                    pair = i;
                }
            }
            next.erase(next.begin() + static_cast<std::ptrdiff_t>(pair),
                       next.begin() + static_cast<std::ptrdiff_t>(pair) + 2);
        }
        if (next == reference) {
            break;
        }
        reference = next;
    }
    std::vector<double> taps(kLength);
    taps[kCentre] = static_cast<double>(coefficients[0]);
    for (int m = 1; m < kCosines; ++m) {
        taps[kCentre + m] = taps[kCentre - m] = static_cast<double>(coefficients[m] / 2);
    }
    return taps;
}

class InterpolationKernelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { design = new KernelPrototype(designKernelPrototype()); }
    static void TearDownTestSuite() {
        delete design;
        design = nullptr;
    }
    static KernelPrototype* design;
};
KernelPrototype* InterpolationKernelTest::design = nullptr;

TEST_F(InterpolationKernelTest, PrototypeMeetsItsTargetsAndIsEquiripple) {
    const std::vector<double>& h = design->taps;
    ASSERT_EQ(h.size(), static_cast<std::size_t>(kLength));
    EXPECT_TRUE(design->converged);
    EXPECT_LE(design->iterations, 40);
    for (int n = 0; n < kLength; ++n) {
        EXPECT_EQ(h[n], h[kLength - 1 - n]) << n; // linear phase
    }
    const ResponseSummary summary = measure(h, kCentre, 1.0);
    EXPECT_GE(summary.passLowDb, -0.08);
    EXPECT_LE(summary.passHighDb, 0.08);
    EXPECT_LE(summary.stopDb, -85.0);
    // Alternation: at least 385 extrema of alternating sign, of one magnitude. The design grid has
    // about eight points per ripple lobe, so it sees each peak to within 1 - cos(pi / 16), 2 %, below
    // its top; the denser grid finds the peaks themselves, up to that much above the design level.
    ASSERT_GE(summary.extrema.size(), static_cast<std::size_t>(kCosines + 1));
    double largest = 0;
    double smallest = HUGE_VAL;
    for (double e : summary.extrema) {
        largest = std::max(largest, std::fabs(e));
        smallest = std::min(smallest, std::fabs(e));
    }
    EXPECT_LT((largest - smallest) / largest, 0.03) << largest << " " << smallest;
    EXPECT_LE(design->deviation, largest);
    EXPECT_GE(design->deviation, 0.97 * largest);
}

TEST_F(InterpolationKernelTest, PrototypeAgreesWithASecondDesignRoute) {
    const std::vector<double> slow = slowDesign();
    const ResponseSummary summary = measure(slow, kCentre, 1.0);
    EXPECT_LE(summary.stopDb, -85.0); // the reference design is itself sound
    // The exchange stops when its extremal errors agree within 1e-4, so the designs may differ by
    // about that fraction of the pass-band deviation.
    double worst = 0;
    for (int n = 0; n < kLength; ++n) {
        worst = std::max(worst, std::fabs(design->taps[n] - slow[n]));
    }
    EXPECT_LT(worst, 1e-4 * kPassDeviation) << worst;
}

// h'(0 .. 768) rebuilt from the prototype as the table should hold it: float taps, two zeros, each
// phase scaled to a sum of 1.
std::vector<float> expectedNormalised(const std::vector<double>& taps) {
    std::vector<float> h(769, 0.0f);
    for (int n = 0; n < kLength; ++n) {
        h[n] = static_cast<float>(taps[n]);
    }
    for (int f = 0; f < 64; ++f) {
        long double sum = 0;
        for (int k = 0; k < 12; ++k) {
            sum += h[f + 64 * k];
        }
        for (int k = 0; k < 12; ++k) {
            h[f + 64 * k] = static_cast<float>(h[f + 64 * k] / sum);
        }
    }
    return h;
}

TEST_F(InterpolationKernelTest, TableHoldsNormalisedPhasesAndTheirDifferences) {
    const InterpolationKernel kernel(design->taps);
    const std::vector<float> h = expectedNormalised(design->taps);
    for (int f = 0; f < 64; ++f) {
        float sum = 0;
        for (int g = 0; g < 3; ++g) {
            for (int m = 0; m < 4; ++m) {
                const int k = 11 - 4 * g - m;
                EXPECT_NEAR(kernel.entries[f][8 * g + m], h[f + 64 * k], 3e-7f) << f << " " << k;
                EXPECT_NEAR(kernel.entries[f][8 * g + 4 + m], h[f + 1 + 64 * k] - h[f + 64 * k], 5e-7f)
                    << f << " " << k;
                sum += kernel.entries[f][8 * g + m];
            }
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6f) << f;
    }
    // The last phase of the last tap interpolates towards zero.
    EXPECT_EQ(kernel.entries[63][0] + kernel.entries[63][4], 0.0f);
}

TEST_F(InterpolationKernelTest, StoredTableKeepsEightyDecibelsOfStopBand) {
    const InterpolationKernel& kernel = interpolationKernel();
    // The stored prototype, read back phase by phase from the table.
    std::vector<double> stored(768);
    for (int f = 0; f < 64; ++f) {
        for (int g = 0; g < 3; ++g) {
            for (int m = 0; m < 4; ++m) {
                stored[f + 64 * (11 - 4 * g - m)] = kernel.entries[f][8 * g + m];
            }
        }
    }
    // Symmetric about 383 except the appended zero at 767, which adds nothing: measure as a
    // 767-tap filter, relative to its direct-current gain (about 64 after the normalisation).
    stored.resize(kLength);
    double dc = 0;
    for (double v : stored) {
        dc += v;
    }
    const ResponseSummary summary = measure(stored, kCentre, dc);
    EXPECT_LE(summary.stopDb, -80.0);
    EXPECT_GE(summary.passLowDb, -0.1);
    EXPECT_LE(summary.passHighDb, 0.1);
}

TEST_F(InterpolationKernelTest, ReadsMatchTheDirectWeightingOfSamples) {
    // Sample m is weighted by h' at 64 (position - m) + 384, linear between integer indices.
    const InterpolationKernel& kernel = interpolationKernel();
    const std::vector<float> h = expectedNormalised(design->taps);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<std::int16_t> signal(64);
    for (std::int16_t& s : signal) {
        s = static_cast<std::int16_t>(sample(random));
    }
    std::uniform_real_distribution<double> where(10.0, 50.0);
    std::vector<double> positions = {20.0, 20.5, 20.0 + 63.5 / 64, 21.0 - 1e-9};
    for (int i = 0; i < 200; ++i) {
        positions.push_back(where(random));
    }
    for (double position : positions) {
        long double expected = 0;
        for (int m = 0; m < 64; ++m) {
            const double index = 64.0 * (position - m) + 384.0;
            if (index < 0 || index >= 768) {
                continue;
            }
            const int i0 = static_cast<int>(index);
            const double t = index - i0;
            expected += signal[m] * (h[i0] + t * (h[i0 + 1] - h[i0]));
        }
        expected /= 32767;
        EXPECT_NEAR(kernel.interpolate(signal.data(), position), static_cast<double>(expected), 2e-5)
            << position;
    }
#if defined(__SSE2__)
    // Four reads at once give each read's value bit for bit, whatever its place among the four.
    for (std::size_t first = 0; first + 4 <= positions.size(); first += 3) {
        alignas(16) float four[4];
        _mm_store_ps(four, kernel.interpolateFour(signal.data(), positions.data() + first));
        for (int m = 0; m < 4; ++m) {
            EXPECT_EQ(four[m], kernel.interpolate(signal.data(), positions[first + m]))
                << positions[first + m];
        }
    }
#endif
}

TEST_F(InterpolationKernelTest, BatchedReadsAddExactlyTheSingleReads) {
    // interpolateAdd must add, bit for bit, what interpolate returns, whether a run of reads lies
    // close together (its samples converted once) or spreads over the signal (read in place),
    // and for counts that leave a partial run or a tail of fewer than four reads.
    const InterpolationKernel& kernel = interpolationKernel();
    std::mt19937 random(11);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<std::int16_t> signal(4096);
    for (std::int16_t& s : signal) {
        s = static_cast<std::int16_t>(sample(random));
    }
    struct Case {
        const char* name;
        double first;
        double step; // between neighbouring reads; 0: random positions all over the signal
        int count;
    };
    const Case cases[] = {
        {"slow ramp, partial run and tail", 100.25, 0.37, 150},
        {"ramp of whole samples", 10.0, 1.0, 64},
        {"backwards", 900.5, -0.61, 131},
        {"scattered", 0.0, 0.0, 203},
        {"fewer than four", 50.75, 0.5, 3},
    };
    std::uniform_real_distribution<double> anywhere(5.0, 4085.0);
    for (const Case& c : cases) {
        std::vector<double> positions(static_cast<std::size_t>(c.count));
        for (int i = 0; i < c.count; ++i) {
            positions[static_cast<std::size_t>(i)] = c.step != 0.0 ? c.first + c.step * i : anywhere(random);
        }
        std::vector<float> out(positions.size());
        std::vector<float> expected(positions.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = expected[i] = 0.25f * static_cast<float>(i % 7);
            expected[i] += kernel.interpolate(signal.data(), positions[i]);
        }
        kernel.interpolateAdd(signal.data(), positions.data(), c.count, out.data());
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], expected[i]) << c.name << ", read " << i;
        }
    }
}

TEST_F(InterpolationKernelTest, ConstantSignalReadsAsOneExceptTowardsTheLastPhase) {
    const InterpolationKernel& kernel = interpolationKernel();
    const std::vector<std::int16_t> full(32, 32767);
    for (double fraction : {0.0, 0.25, 0.5, 62.99 / 64}) {
        EXPECT_NEAR(kernel.interpolate(full.data(), 10.0 + fraction), 1.0f, 2e-6f) << fraction;
    }
    // In the last phase the target, phase 0 of the next tap, lacks h'(0): the sum is 1 - t h'(0).
    const double t = 0.5;
    const float h0 = kernel.entries[0][16 + 3]; // phase 0, tap 0
    EXPECT_NEAR(kernel.interpolate(full.data(), 10.0 + (63 + t) / 64), 1.0f - t * h0, 2e-6f);
    EXPECT_NE(h0, 0.0f);
}

TEST_F(InterpolationKernelTest, ReconstructsSinesBetweenSamples) {
    // A sampled sine whose images lie in the stop band (below 0.225 cycles per sample), read
    // anywhere, gives the continuous sine within the pass-band ripple. The gain is relative to
    // direct current (normalised to 1), which may itself sit at a ripple extreme: allow twice the
    // 0.08 dB. The read leads by 1/64 sample: the position's own sample gets tap 384, one past the
    // prototype's centre.
    const InterpolationKernel& kernel = interpolationKernel();
    const double ripple = std::pow(10.0, 2 * 0.08 / 20) - 1.0;
    for (double cycles : {0.01, 0.1, 0.2}) {
        std::vector<std::int16_t> signal(400);
        for (int m = 0; m < 400; ++m) {
            signal[m] =
                static_cast<std::int16_t>(std::lround(32000 * std::sin(2 * std::numbers::pi * cycles * m)));
        }
        double worst = 0;
        for (int i = 0; i < 2000; ++i) {
            const double position = 100.0 + i * 0.1;
            const double expected =
                32000.0 / 32767 * std::sin(2 * std::numbers::pi * cycles * (position + 1.0 / 64));
            worst = std::max(worst, std::fabs(kernel.interpolate(signal.data(), position) - expected));
        }
        EXPECT_LT(worst, ripple + 1e-4) << cycles;
    }
}

} // namespace
} // namespace tonegraph
