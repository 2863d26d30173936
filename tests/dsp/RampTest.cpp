#include "dsp/Ramp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tonegraph {
namespace {

// The running sum the ramps stand for, written as the modules once wrote it.
std::vector<float> runningSum(float start, float step, int count, float& after) {
    std::vector<float> values;
    float value = start;
    for (int n = 0; n < count; ++n) {
        values.push_back(value);
        value += step;
    }
    after = value;
    return values;
}

void expectSameBits(float start, float step, int count) {
    float expectedAfter = 0.0f;
    const std::vector<float> expected = runningSum(start, step, count, expectedAfter);
    std::vector<float> values(static_cast<std::size_t>(count) + 1, 12345.0f);
    const float after = fillRamp(values.data(), start, step, count);
    for (int n = 0; n < count; ++n) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(values[n]), std::bit_cast<std::uint32_t>(expected[n]))
            << start << " + " << n << " x " << step;
    }
    EXPECT_EQ(std::bit_cast<std::uint32_t>(after), std::bit_cast<std::uint32_t>(expectedAfter)) << start;
    EXPECT_EQ(values[count], 12345.0f) << "wrote past the end";
}

TEST(Ramp, ValuesHaveTheBitsOfTheRunningSum) {
    struct RampCase {
        float start;
        float step;
        int count;
        bool exact; // whether the direct computation applies
    };
    const RampCase cases[] = {
        {300000.15625f, 1.0f, 256, true}, // a steady delay's read position
        {-3.75f, 0.25f, 256, true},       // crosses zero
        {0.5f, 0.0f, 256, true},          // a level that holds
        {-0.0f, 0.0f, 4, true},           // -0 stays only as the first value
        {-0.0f, -0.0f, 4, true},
        {262143.984375f, 1.0f, 256, false}, // the sum loses its last bit past 2^18
        {0.1f, 0.3f, 256, false},           // every addition rounds
        {16777215.0f, 1.0f, 4, false},      // past 2^24 whole numbers round
        {1e-45f, 1e-45f, 256, true},        // subnormal
        {-1.0f, -0.0078125f, 256, true},
        {0.7071068f, -0.0039f, 256, false},
        {std::numeric_limits<float>::infinity(), 1.0f, 4, false},
        {1.0f, std::numeric_limits<float>::quiet_NaN(), 4, false},
    };
    for (const RampCase& c : cases) {
        EXPECT_EQ(isExactRamp(c.start, c.step, c.count), c.exact) << c.start << ' ' << c.step;
        expectSameBits(c.start, c.step, c.count);
    }
    // Values on coarse grids often make exact ramps, and near the bound often not: both ways
    // must agree with the running sum.
    std::uint32_t seed = 7;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    int exactCount = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const float start = std::ldexp(static_cast<float>(static_cast<int>(next() >> 8) - (1 << 23)),
                                       static_cast<int>(next() % 40) - 30);
        const float step = std::ldexp(static_cast<float>(static_cast<int>(next() % 4096) - 2048),
                                      static_cast<int>(next() % 30) - 25);
        const int count = 1 + static_cast<int>(next() % 300);
        exactCount += isExactRamp(start, step, count) ? 1 : 0;
        expectSameBits(start, step, count);
    }
    EXPECT_GT(exactCount, 200);
    EXPECT_LT(exactCount, 1800);
}

} // namespace
} // namespace tonegraph
