// Small helpers the effect modules share: levels in dB to gains that stay finite, limits that
// also catch NaN, integer settings from float values, and the modulation sub-block grid.
#pragma once

#include "dsp/Numeric.h"
#include "graph/Module.h"

#include <cmath>
#include <limits>

namespace tonegraph {

// The loudest level any effect applies: 10^5. Parameters are declared no higher; the bound here
// also holds when modulation pushes a level further, so no gain ever overflows.
inline constexpr float kMaxEffectLevelDb = 100.0f;
// The lowest level a song may set, as for the gain stages (a common value for "off").
inline constexpr float kLowestEffectLevelDb = -400.0f;
// The quietest gain applied: 10^-10, far below anything audible; lower levels act as this. The
// dither that keeps recursive filters out of denormal numbers (about 1e-20) stays a normal number
// at this gain, even when a second gain of 10^-8 follows.
inline constexpr float kMinEffectLevelDb = -200.0f;

// value limited to [low, high]: below low (or NaN) gives low, otherwise the smaller of value and
// high.
inline float limitTo(float value, float low, float high) noexcept {
    return !(value >= low) ? low : minimum(value, high);
}
inline double limitTo(double value, double low, double high) noexcept {
    return !(value >= low) ? low : minimum(value, high);
}

// 10^(dB / 20), with dB limited to [quietestDb, kMaxEffectLevelDb] (NaN acts as quietestDb).
inline float levelToGain(float db, float quietestDb = kMinEffectLevelDb) noexcept {
    return dbToGain(limitTo(db, quietestDb, kMaxEffectLevelDb));
}

// 10^(dB / 20) computed in double, with dB at most kMaxEffectLevelDb; NaN is silence.
inline float exactLevelGain(double db) noexcept {
    if (!(db <= kMaxEffectLevelDb)) {
        db = db > kMaxEffectLevelDb ? kMaxEffectLevelDb : -std::numeric_limits<double>::infinity();
    }
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

// An integer setting: value truncated toward zero, then limited to [low, high] (NaN gives low).
// The limit is applied before the conversion, so no value overflows an int.
inline int settingIndex(float value, int low, int high) noexcept {
    if (!(value > static_cast<float>(low) - 1.0f)) {
        return low;
    }
    if (value >= static_cast<float>(high) + 1.0f) {
        return high;
    }
    const int truncated = static_cast<int>(value);
    return truncated < low ? low : (truncated > high ? high : truncated);
}

// The sub-blocks at which an effect recomputes its coefficients: the finest grid among its
// modulation sources, or the whole block when that grid does not tile the block exactly.
inline ModulationGrid subBlockGrid(const Module& module, int frames) noexcept {
    const ModulationGrid grid = module.finestModulationGrid(frames);
    if (grid.step <= 0 || grid.points <= 0 || grid.points * grid.step != frames) {
        return {1, frames};
    }
    return grid;
}

} // namespace tonegraph
