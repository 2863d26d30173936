// The centre law and side-gain curve that panning and crossfading share, and the gain ramp by
// which the stereo modules move a gain across the modulation sub-blocks of one block.
#pragma once

#include "dsp/Maths.h"
#include "graph/Module.h"

#include <cmath>

namespace tonegraph {

// Custom centre levels are limited to this range (dB): wide enough for any musical law, and the
// curve and the centre scale stay finite and well-shaped.
inline constexpr float kLowestCentreDb = -24.0f;
inline constexpr float kHighestCentreDb = 12.0f;

// The law parameter decoded. Law numbers 0..4 pick a centre level of 0, -1.5, -3, -4.5 or -6 dB;
// any other value is itself the centre level in dB.
struct CentreLaw {
    int law = 0;             // the parameter truncated toward zero
    double centreGain = 1.0; // each side's gain at the middle position, linear
};

// value: law number or centre level in dB, limited to [kLowestCentreDb, kHighestCentreDb]; NaN
// counts as law 0.
inline CentreLaw decodeCentreLaw(float value) noexcept {
    float limited = value;
    if (!(value == value)) {
        limited = 0.0f;
    } else if (value < kLowestCentreDb) {
        limited = kLowestCentreDb;
    } else if (value > kHighestCentreDb) {
        limited = kHighestCentreDb;
    }
    const int law = static_cast<int>(limited);
    double centreDb = limited;
    switch (law) {
    case 0:
        centreDb = 0.0;
        break;
    case 1:
        centreDb = -1.5;
        break;
    case 2:
        centreDb = -3.0;
        break;
    case 3:
        centreDb = -4.5;
        break;
    case 4:
        centreDb = -6.0;
        break;
    default:
        break;
    }
    return {law, maths::pow(10.0, centreDb / 20.0)};
}

// The shape s of the side-gain curve that passes through the centre gain c at the middle: 2 - 4c.
inline float curveShapeFor(double centreGain) noexcept {
    return static_cast<float>(2.0 - 4.0 * centreGain);
}

// x limited to [0, 1]; NaN gives 0.
inline float unitRange(float x) noexcept {
    return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
}

// Gain of one side for its weight x (0 = away, 1 = fully towards it): the parabola
// g = x (1 - s + s x) through g(0) = 0, g(0.5) = c and g(1) = 1, limited to [0, 1].
inline float sideGain(float x, float curveShape) noexcept {
    const float w = unitRange(x);
    return unitRange(w * (1.0f - curveShape + curveShape * w));
}

// A gain moving linearly from sample to sample.
struct GainRamp {
    float value = 0.0f;
    float step = 0.0f; // per sample
};

// Runs a ramp over one block split into the grid's sub-blocks: over each sub-block the gain moves
// linearly to targetAt(frame at the sub-block's end); apply(frame, gain) sees each frame's gain.
// The ramp keeps its end value and step for the next block.
template <typename TargetAt, typename Apply>
inline void rampOverSubBlocks(GainRamp& ramp, const ModulationGrid& grid, TargetAt targetAt,
                              Apply apply) noexcept {
    float value = ramp.value;
    float step = ramp.step;
    for (int k = 0; k < grid.points; ++k) {
        const int begin = k * grid.step;
        const int end = begin + grid.step;
        step = (targetAt(end) - value) / static_cast<float>(grid.step);
        for (int i = begin; i < end; ++i) {
            apply(i, value);
            value += step;
        }
    }
    ramp = {value, step};
}

} // namespace tonegraph
