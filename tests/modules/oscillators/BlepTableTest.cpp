#include "modules/oscillators/BlepTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tonegraph {
namespace {

constexpr int kN = BlepTable::kLength;

// |DFT| of x at bin k, with a sine and cosine per term (the slow way).
double magnitudeAt(const std::vector<double>& x, int k) {
    double re = 0.0;
    double im = 0.0;
    const int n = static_cast<int>(x.size());
    for (int i = 0; i < n; ++i) {
        const double angle = 2.0 * std::numbers::pi * k * i / n;
        re += x[i] * std::cos(angle);
        im -= x[i] * std::sin(angle);
    }
    return std::hypot(re, im);
}

// The band-limited impulse the table is made from: a Blackman-windowed sinc, zero crossings every
// 64 points.
std::vector<double> windowedSinc() {
    std::vector<double> s(kN);
    for (int n = 0; n < kN; ++n) {
        const double x = (n - 1024) * std::numbers::pi / 64.0;
        const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (kN - 1)) +
                         0.08 * std::cos(4.0 * std::numbers::pi * n / (kN - 1));
        s[n] = (n == 1024 ? 1.0 : std::sin(x) / x) * w;
    }
    return s;
}

// The impulse whose running sum is the table's step: differences of 1 - residual.
std::vector<double> tableImpulse(const BlepTable& table) {
    std::vector<double> m(kN);
    double previous = 0.0;
    for (int n = 0; n < kN; ++n) {
        const double step = 1.0 - static_cast<double>(table.residual[n]);
        m[n] = step - previous;
        previous = step;
    }
    return m;
}

struct MinimumPhaseCase {
    std::vector<double> input;
    std::vector<double> expected;
    int length;
};

TEST(MinimumPhaseImpulse, ReflectsZerosInsideTheUnitCircle) {
    // Zeros outside the unit circle move to their reciprocal positions: (1 - 2/z) becomes (2 - 1/z)
    // with the same magnitude response. The cepstra of these short sequences decay geometrically,
    // so the circular aliasing of a 63- or 64-point transform is far below the tolerance.
    const MinimumPhaseCase cases[] = {
        {{0.5, 1.0}, {1.0, 0.5}, 64},
        {{1.0, 0.5}, {1.0, 0.5}, 63},
        {{1.0, -2.25, 0.5}, {2.0, -1.5, 0.25}, 63},
        {{1.0, -2.25, 0.5}, {2.0, -1.5, 0.25}, 64},
        {{0.0, 0.0, 3.0}, {3.0, 0.0, 0.0}, 64}, // a pure delay loses its delay
    };
    for (const MinimumPhaseCase& c : cases) {
        std::vector<double> input(c.length, 0.0);
        std::copy(c.input.begin(), c.input.end(), input.begin());
        std::vector<double> out(c.length);
        minimumPhaseImpulse(input.data(), out.data(), c.length);
        for (int n = 0; n < c.length; ++n) {
            const double expected = n < static_cast<int>(c.expected.size()) ? c.expected[n] : 0.0;
            EXPECT_NEAR(out[n], expected, 1e-9)
                << "case " << c.input[0] << " length " << c.length << " n " << n;
        }
    }
}

TEST(BlepTable, EndsAreExact) {
    const BlepTable& table = blepTable();
    EXPECT_EQ(table.length, kN);
    EXPECT_EQ(table.residual[0], 1.0f);
    EXPECT_EQ(table.residual[kN - 1], 0.0f);
    EXPECT_EQ(table.residual[kN], 0.0f);
    EXPECT_EQ(&blepTable(), &table); // built once
}

TEST(BlepTable, RiseLiesBetweenSecondAndFourthSample) {
    const BlepTable& table = blepTable();
    EXPECT_NEAR(table.residual[64], 0.996f, 0.001f);
    EXPECT_NEAR(table.residual[128], 0.889f, 0.001f);
    EXPECT_NEAR(table.residual[192], 0.28f, 0.01f);
    EXPECT_NEAR(table.residual[256], -0.21f, 0.01f);
    const auto* begin = table.residual.data();
    const auto* smallest = std::min_element(begin, begin + kN);
    const auto* largest = std::max_element(begin, begin + kN);
    EXPECT_NEAR(*smallest, -0.213f, 0.001f);
    EXPECT_GT(*largest, 1.0f);
    EXPECT_LT(*largest, 1.0001f);
    EXPECT_LT(largest - begin, 64);
    for (int n = 320; n < kN; ++n) {
        ASSERT_LT(std::abs(table.residual[n]), 0.13f) << n;
    }
    // The ringing dies out towards the end.
    for (int n = kN - 256; n < kN; ++n) {
        ASSERT_LT(std::abs(table.residual[n]), 5e-3f) << n;
    }
}

TEST(BlepTable, StepKeepsTheWindowedSincSpectrum) {
    const std::vector<double> sinc = windowedSinc();
    const std::vector<double> impulse = tableImpulse(blepTable());
    const double sincDc = magnitudeAt(sinc, 0);
    const double impulseDc = magnitudeAt(impulse, 0);
    EXPECT_NEAR(impulseDc, 1.0, 1e-6); // the step rises by exactly one
    // Same magnitude response as the linear-phase impulse, bin by bin: pass band, transition and
    // the start of the stop band (the cutoff, half the output rate, is at bin 2049 / 128 = 16).
    for (int k = 1; k <= 40; ++k) {
        EXPECT_NEAR(magnitudeAt(impulse, k) / impulseDc, magnitudeAt(sinc, k) / sincDc, 2e-5) << k;
    }
    // Band-limited: everything from 1.5 times the cutoff up is more than 70 dB down.
    for (int k = 24; k <= kN / 2; k += 5) {
        EXPECT_LT(magnitudeAt(impulse, k) / impulseDc, 3.2e-4) << k;
    }
}

TEST(BlepTable, EnergyIsFrontLoaded) {
    // A minimum-phase sequence has the largest partial energies of all sequences with its magnitude
    // spectrum; in particular it leads the symmetric windowed sinc. The step is computed with
    // circular transforms of one length, so a little energy wraps around into the far end; there
    // the lead may fall short by a hair.
    const std::vector<double> sinc = windowedSinc();
    const std::vector<double> impulse = tableImpulse(blepTable());
    double sincTotal = 0.0;
    double impulseTotal = 0.0;
    for (int n = 0; n < kN; ++n) {
        sincTotal += sinc[n] * sinc[n];
        impulseTotal += impulse[n] * impulse[n];
    }
    double sincPartial = 0.0;
    double impulsePartial = 0.0;
    for (int n = 0; n < kN; ++n) {
        sincPartial += sinc[n] * sinc[n];
        impulsePartial += impulse[n] * impulse[n];
        const double slack = n < kN / 2 ? 1e-9 : 1e-3;
        ASSERT_GE(impulsePartial / impulseTotal, sincPartial / sincTotal - slack) << n;
        if (n == 4 * BlepTable::kOversampling - 1) {
            // Within four output samples: three quarters of the energy, against none for the sinc.
            EXPECT_GT(impulsePartial / impulseTotal, 0.7);
            EXPECT_LT(sincPartial / sincTotal, 1e-4);
        }
    }
}

} // namespace
} // namespace tonegraph
