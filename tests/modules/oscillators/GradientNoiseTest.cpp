#include "modules/oscillators/GradientNoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tonegraph {
namespace {

TEST(GradientNoise, TablesAreAShuffleAndItsHash) {
    const GradientNoise& noise = gradientNoise();
    std::array<int, 256> seen{};
    for (std::int32_t p : noise.permutation()) {
        ASSERT_GE(p, 0);
        ASSERT_LT(p, 256);
        ++seen[p];
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int count) { return count == 1; }));
    int fixedPoints = 0;
    for (int i = 0; i < 256; ++i) {
        fixedPoints += noise.permutation()[i] == i;
    }
    EXPECT_LT(fixedPoints, 8); // shuffled, not the identity
    // Each row d of the hash is the permutation applied to the shifted permutation.
    const auto& p = noise.permutation();
    for (int d : {0, 1, 77, 255}) {
        for (int k = 0; k < 256; ++k) {
            ASSERT_EQ(noise.hashTable()[256 * d + k], p[(p[k] + d) % 256]) << d << ' ' << k;
        }
    }
    // A second build gives the same tables.
    const GradientNoise again;
    EXPECT_EQ(again.hashTable(), noise.hashTable());
}

TEST(GradientNoise, ZeroAtIntegersWithIntegerSlopes) {
    const GradientNoise& noise = gradientNoise();
    const double h = 1e-6;
    for (double x : {-3.0, -1.0, 0.0, 1.0, 2.0, 500.0, 65535.0}) {
        EXPECT_EQ(noise(x), 0.0f) << x;
        // Slope 0.25 x g, g a whole number in +-1..8, the same from both sides.
        const double right = (noise(x + h) - noise(x)) / h / 0.25;
        const double left = (noise(x) - noise(x - h)) / h / 0.25;
        EXPECT_NEAR(right, std::round(right), 1e-2) << x;
        EXPECT_NEAR(left, right, 1e-2) << x;
        EXPECT_GE(std::abs(std::round(right)), 1.0) << x;
        EXPECT_LE(std::abs(std::round(right)), 8.0) << x;
    }
}

TEST(GradientNoise, BoundedAndContinuous) {
    const GradientNoise& noise = gradientNoise();
    const double step = 1.0 / 64.0;
    float previous = noise(0.0);
    float peak = 0.0f;
    for (int i = 1; i < 64 * 4096; ++i) {
        const float value = noise(i * step);
        peak = std::max(peak, std::abs(value));
        // The slope never exceeds 0.25 x 8 x 2 plus the fade's contribution, well under 6.
        ASSERT_LT(std::abs(value - previous), 6.0 * step) << i;
        previous = value;
    }
    EXPECT_LE(peak, 0.6328125f);
    EXPECT_GT(peak, 0.3f); // not degenerate
}

TEST(GradientNoise, PeriodicAndFloorsNegativeArguments) {
    const GradientNoise& noise = gradientNoise();
    for (double x : {0.3, 17.71, 40000.5, 65535.75}) {
        EXPECT_EQ(noise(x), noise(x + 65536.0)) << x;
        EXPECT_EQ(noise(x), noise(x - 65536.0)) << x;
    }
    // -0.25 lies between -1 and 0, the same place as 65535.75.
    EXPECT_EQ(noise(-0.25), noise(65535.75));
    // Far beyond the range of an int the argument still wraps exactly.
    EXPECT_EQ(noise(std::ldexp(1.0, 40) + 0.375), noise(0.375));
    EXPECT_EQ(noise(-std::ldexp(1.0, 40) + 0.375), noise(0.375));
    EXPECT_EQ(noise(std::numeric_limits<double>::quiet_NaN()), 0.0f);
    EXPECT_EQ(noise(std::numeric_limits<double>::infinity()), 0.0f);
}

} // namespace
} // namespace tonegraph
