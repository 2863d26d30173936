// Pink noise by the Voss-McCartney method: six random rows, of which one is redrawn per sample,
// row i about once in 2^(i+1) samples, summed. The slower rows add the low-frequency energy that
// gives the spectrum its fall of about 3 dB per octave over the upper six octaves.
#pragma once

#include "dsp/RandomGenerator.h"

#include <cstdint>

namespace tonegraph {

struct PinkNoise {
    static constexpr int kRows = 6;
    static constexpr float kRowScale = 0.16666667f; // 1/6: the sum of six rows stays within -1..1

    float rows[kRows] = {};
    std::int32_t mask = 63;
    float sum = 0.0f;
    RandomGenerator generator = RandomGenerator::fromIndex(57433);

    PinkNoise() noexcept {
        for (float& row : rows) {
            row = generator.next() * kRowScale;
            sum += row;
        }
    }

    // The next sample, in -1..1.
    float next() noexcept {
        // Six bits of the state pick the row: below 33 row 0, then 49, 57, 61, 63 and 64 close rows
        // 1 to 5, so row i changes with a probability of about 2^-(i+1).
        static constexpr std::int32_t kThresholds[kRows] = {33, 49, 57, 61, 63, 64};
        const std::int32_t r = static_cast<std::int32_t>(generator.nextState() >> 12) & mask;
        for (int i = 0; i < kRows; ++i) {
            if (r < kThresholds[i]) {
                sum -= rows[i];
                rows[i] = generator.next() * kRowScale;
                sum += rows[i];
                break;
            }
        }
        return sum;
    }
};

} // namespace tonegraph
