// Small helpers the effect modules share: levels in dB to gains that stay finite, limits that
// also catch NaN, integer settings from float values, the modulation sub-block grid, linear ramps
// computed without a running sum where that gives the same bits, and interpolated reads of a
// ring buffer.
#pragma once

#include "dsp/LastResult.h"
#include "dsp/Maths.h"
#include "dsp/Numeric.h"
#include "dsp/Ramp.h"
#include "graph/Module.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <emmintrin.h>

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
    return static_cast<float>(maths::pow(10.0, db / 20.0));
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

// Splits the ring positions first .. first + count - 1 of a ring buffer of mask + 1 samples (a
// power of two) into straight pieces: body(at, n, run) stands for ring[at + j] being position
// first + n + j, j < run. Loops over a piece need no mask and vectorise.
template <typename Body> inline void forRingRuns(int mask, int first, int count, Body body) {
    for (int n = 0; n < count;) {
        const int at = (first + n) & mask;
        const int run = count - n < mask + 1 - at ? count - n : mask + 1 - at;
        body(at, n, run);
        n += run;
    }
}

// Linear interpolation in a ring buffer of mask + 1 samples (a power of two) between neighbours
// that follow one another: out[n] = (1 - fraction) x ring[(first + n) & mask] +
// fraction x ring[(first + n + 1) & mask]. The pairs that do not wrap are read straight through,
// in a loop that vectorises; the one pair that straddles the end is read on its own.
inline void readRingRun(const float* ring, int mask, int first, float fraction, float* out,
                        int count) noexcept {
    const float near = 1.0f - fraction;
    int n = 0;
    while (n < count) {
        const int a = (first + n) & mask;
        const int straight = count - n < mask - a ? count - n : mask - a;
        const float* pair = ring + a;
        float* target = out + n;
        for (int j = 0; j < straight; ++j) {
            target[j] = near * pair[j] + fraction * pair[j + 1];
        }
        n += straight;
        if (n < count) {
            const int wrapping = (first + n) & mask;
            out[n] = near * ring[wrapping] + fraction * ring[(wrapping + 1) & mask];
            ++n;
        }
    }
}

// Linear interpolation in a ring of mask + 1 samples (a power of two) at four positions, each
// read as the modules read one: i = floor(p), f = p - i, (1 - f) x ring[i & mask] +
// f x ring[(i + 1) & mask]. When the four whole positions follow one another and do not wrap,
// the neighbours come in two straight loads (a read that moves about one sample per sample
// almost always does); otherwise one by one.
inline __m128 interpolateFour(const float* ring, int mask, __m128 positions) noexcept {
    // floor(p) as an integer: truncate, then step down where that went up (negative p).
    __m128i whole = _mm_cvttps_epi32(positions);
    whole = _mm_add_epi32(whole, _mm_castps_si128(_mm_cmplt_ps(positions, _mm_cvtepi32_ps(whole))));
    const __m128 f = _mm_sub_ps(positions, _mm_cvtepi32_ps(whole));
    const int first = _mm_cvtsi128_si32(whole) & mask;
    const __m128i offsets = _mm_sub_epi32(whole, _mm_shuffle_epi32(whole, 0));
    __m128 a;
    __m128 b;
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(offsets, _mm_setr_epi32(0, 1, 2, 3))) == 0xffff &&
        first <= mask - 4) {
        a = _mm_loadu_ps(ring + first);
        b = _mm_loadu_ps(ring + first + 1);
    } else {
        alignas(16) int index[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(index), whole);
        a = _mm_setr_ps(ring[index[0] & mask], ring[index[1] & mask], ring[index[2] & mask],
                        ring[index[3] & mask]);
        b = _mm_setr_ps(ring[(index[0] + 1) & mask], ring[(index[1] + 1) & mask], ring[(index[2] + 1) & mask],
                        ring[(index[3] + 1) & mask]);
    }
    return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), f), a), _mm_mul_ps(f, b));
}

} // namespace tonegraph
