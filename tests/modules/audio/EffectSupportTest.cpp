#include "modules/audio/EffectSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tonegraph {
namespace {

TEST(EffectSupport, RingRunsInterpolateAcrossTheEnd) {
    // A ring of 64 samples read from every start, so some runs straddle the end (and start on
    // its last sample), against the formula with wrapped indices.
    constexpr int kSize = 64;
    std::vector<float> ring(kSize);
    for (int i = 0; i < kSize; ++i) {
        ring[static_cast<std::size_t>(i)] = static_cast<float>(i * i % 17) - 8.0f;
    }
    const float fraction = 0.375f;
    for (int first = -70; first < 70; ++first) {
        float out[40];
        readRingRun(ring.data(), kSize - 1, first, fraction, out, 40);
        for (int n = 0; n < 40; ++n) {
            const float a = ring[static_cast<std::size_t>((first + n) & (kSize - 1))];
            const float b = ring[static_cast<std::size_t>((first + n + 1) & (kSize - 1))];
            ASSERT_EQ(out[n], (1.0f - fraction) * a + fraction * b) << first << ' ' << n;
        }
    }
}

TEST(EffectSupport, FourInterpolatedReadsAreThoseMadeOneByOne) {
    // Positions that move by about a sample per sample (straight loads), that jump, stand still,
    // run backwards, below zero and across the end of the ring, four at a time from every start,
    // each against the read made on its own.
    constexpr int kSize = 256;
    std::vector<float> ring(kSize);
    for (int i = 0; i < kSize; ++i) {
        ring[static_cast<std::size_t>(i)] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
    }
    struct PathCase {
        float start;
        float step;
        int count;
    };
    const PathCase cases[] = {
        {10.25f, 1.0f, 64}, {100.3f, 1.0013f, 61}, {240.7f, 0.9987f, 40}, {-20.6f, 1.02f, 37},
        {50.5f, 3.7f, 30},  {30.125f, 0.0f, 9},    {200.9f, -1.1f, 33},   {252.0f, 1.0f, 8},
    };
    for (const PathCase& c : cases) {
        std::vector<float> positions;
        float p = c.start;
        for (int n = 0; n < c.count; ++n) {
            positions.push_back(p);
            p += c.step;
        }
        for (int n = 0; n + 4 <= c.count; ++n) {
            alignas(16) float four[4];
            _mm_store_ps(four, interpolateFour(ring.data(), kSize - 1,
                                               _mm_loadu_ps(&positions[static_cast<std::size_t>(n)])));
            for (int j = 0; j < 4; ++j) {
                const float q = positions[static_cast<std::size_t>(n + j)];
                const int i = static_cast<int>(std::floor(q));
                const float f = q - static_cast<float>(i);
                const float a = ring[static_cast<std::size_t>(i & (kSize - 1))];
                const float b = ring[static_cast<std::size_t>((i + 1) & (kSize - 1))];
                ASSERT_EQ(four[j], (1.0f - f) * a + f * b) << c.start << ' ' << c.step << ' ' << n + j;
            }
        }
    }
}

} // namespace
} // namespace tonegraph
