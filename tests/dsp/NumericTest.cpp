/*
 * Tests the random generator, numeric helpers and tempo sync table against fixed values, closed
 * forms and slow reference loops. The generator is checked against known seeds, a step-by-step
 * recurrence, its output range and repeatability. dbToGain, log2, minimum and nextPowerOfTwo are
 * compared with direct formulas or brute-force searches, and tempoSyncRate with cycles per bar
 * worked out by hand.
 */
#include "dsp/Numeric.h"
#include "dsp/RandomGenerator.h"
#include "dsp/TempoSyncTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace tonegraph {
namespace {

TEST(RandomGenerator, SeedingRuleMatchesKnownStates) {
    // Fixed expected states pin the seeding rule: any change to seedFromIndex alters every
    // sequence built from an index.
    EXPECT_EQ(RandomGenerator::seedFromIndex(0), 396013555u);
    EXPECT_EQ(RandomGenerator::seedFromIndex(1), 3458866378u);
}

TEST(RandomGenerator, NextMatchesMantissaFormula) {
    // Slow reference: (m / 2^22) - 1 computed in double from the low 23 bits of each state.
    RandomGenerator generator = RandomGenerator::fromIndex(7);
    std::uint64_t state = RandomGenerator::seedFromIndex(7);
    for (int i = 0; i < 10000; ++i) {
        // The state advances as state × 1234567 + 890123 mod 2^32, held in 64 bits so that the
        // product cannot wrap early.
        state = (state * 1234567ull + 890123ull) % 4294967296ull;
        // The low 23 bits m lie in [0, 2^23), so m/2^22 - 1 lies in [-1, 1): m = 0 gives -1 and m
        // = 2^22 gives 0.
        const double m = static_cast<double>(state & 0x7FFFFF);
        EXPECT_EQ(generator.next(), static_cast<float>(m / 4194304.0 - 1.0));
    }
}

TEST(RandomGenerator, RangeEndsAndRepeatability) {
    float smallest = 1.0f;
    float largest = -1.0f;
    RandomGenerator a = RandomGenerator::fromIndex(3);
    RandomGenerator b = RandomGenerator::fromIndex(3);
    for (int i = 0; i < 100000; ++i) {
        const float x = a.next();
        EXPECT_EQ(x, b.next());
        smallest = std::min(smallest, x);
        largest = std::max(largest, x);
    }
    EXPECT_GE(smallest, -1.0f);
    EXPECT_LT(largest, 1.0f);
    // 100,000 draws must reach within 0.001 of both ends, so the range is covered and not only
    // bounded.
    EXPECT_LT(smallest, -0.999f);
    EXPECT_GT(largest, 0.999f);
}

TEST(Numeric, DbToGainAgainstClosedForm) {
    EXPECT_EQ(dbToGain(0.0f), 1.0f);
    for (float db : {-96.0f, -40.0f, -6.0f, -0.5f, 3.0f, 20.0f}) {
        EXPECT_NEAR(dbToGain(db), std::pow(10.0, db / 20.0), 2e-6 * std::pow(10.0, db / 20.0)) << db;
    }
    EXPECT_NEAR(dbToGain(-6.0f), 0.501187, 1e-5);
}

TEST(Numeric, Log2AgainstStd) {
    for (float x : {0.001f, 0.5f, 1.0f, 2.0f, 3.0f, 1000.0f, 65536.0f}) {
        EXPECT_NEAR(tonegraph::log2(x), std::log2(static_cast<double>(x)),
                    1e-5 * (1 + std::abs(std::log2(x))));
    }
}

TEST(Numeric, MinimumRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(minimum(3.0f, 2.0f), 2.0f);
    EXPECT_EQ(minimum(2.0f, 3.0f), 2.0f);
    // A NaN only as the second argument is passed over, while a NaN first is returned as it
    // stands.
    EXPECT_EQ(minimum(5.0f, nan), 5.0f);
    EXPECT_TRUE(std::isnan(minimum(nan, 5.0f)));
    EXPECT_EQ(minimum(3.0, std::numeric_limits<double>::quiet_NaN()), 3.0);
    // Equal values: the first argument (tell +0 and -0 apart).
    EXPECT_TRUE(std::signbit(minimum(-0.0f, 0.0f)));
    EXPECT_FALSE(std::signbit(minimum(0.0f, -0.0f)));
}

TEST(Numeric, NextPowerOfTwoAgainstSlowSearch) {
    auto slow = [](std::uint32_t n) {
        std::uint64_t p = 1;
        while (p < n) {
            p *= 2;
        }
        return static_cast<std::uint32_t>(p);
    };
    // Zero maps to 1, the smallest power of two.
    EXPECT_EQ(nextPowerOfTwo(0), 1u);
    for (std::uint32_t n = 1; n < 70000; ++n) {
        ASSERT_EQ(nextPowerOfTwo(n), slow(n)) << n;
    }
    EXPECT_EQ(nextPowerOfTwo(44100), 65536u);
    // 2^31 is already a power of two and comes back unchanged. The slow search keeps p in 64 bits
    // so that doubling past it cannot overflow.
    EXPECT_EQ(nextPowerOfTwo(1u << 31), 1u << 31);
}

TEST(TempoSyncTable, RatesAreCyclesPerBar) {
    // At 230 BPM, setting 7 is one cycle per bar of four beats.
    const float beatsPerSecond = 230.0f * 0.016666668f;
    // 230 beats per minute over 60 seconds and four beats per bar gives about 0.958 cycles per
    // second.
    EXPECT_NEAR(tempoSyncRate(7, beatsPerSecond), 230.0 / 60.0 / 4.0, 1e-6);
    EXPECT_NEAR(tempoSyncRate(12, beatsPerSecond), 4.0 / 3.0 * 230.0 / 240.0, 1e-6);
    // Entry 0 is left out, and the remaining entries must give 19 different rates.
    std::set<float> distinct(kTempoSyncTable.begin() + 1, kTempoSyncTable.end());
    EXPECT_EQ(distinct.size(), 19u);
}

} // namespace
} // namespace tonegraph
