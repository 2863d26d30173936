// Small pieces shared by the control modules: whole-number settings taken safely from floats,
// the cycle arithmetic of the periodic sources (phase wrap, tempo-synchronised rate, phase from
// the song position) and a guard that keeps control outputs finite.
#pragma once

#include "dsp/TempoSyncTable.h"
#include "graph/Module.h"
#include "graph/SignalBuffer.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace tonegraph {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Single-precision 2 pi and pi: the remainder of the song-position phase is taken with the float
// value of 2 pi, and corners are found with the float value of pi (both a little above the true
// values).
inline constexpr double kTwoPiFloat = 6.2831854820251465;
inline constexpr double kPiFloat = 3.1415927410125732;
// 1/127 in single precision: note and velocity numbers to 0..1.
inline constexpr float kReciprocal127 = 0.007874016f;

// A whole-number setting: the value truncated toward zero and kept within lowest..highest; NaN
// gives lowest. The range check comes first, so no float outside int range is ever converted.
inline int wholeSetting(float value, int lowest, int highest) noexcept {
    if (!(value >= static_cast<float>(lowest))) {
        return lowest;
    }
    if (value >= static_cast<float>(highest)) {
        return highest;
    }
    return static_cast<int>(value);
}

// A float setting as the modules store it: non-finite values become 0 (the module falls silent
// rather than spreading infinities downstream).
inline float finiteSetting(float value) noexcept {
    return std::isfinite(value) ? value : 0.0f;
}

// A control value as a module writes it: non-finite results (from overflowing products of
// extreme settings) become 0.
inline float finiteOrZero(float value) noexcept {
    return std::isfinite(value) ? value : 0.0f;
}

// Brings a phase in radians into 0..2 pi (a float rounding may leave it up to one float step above
// 2 pi). Near the cycle it steps by whole cycles (at most four passes), further out it takes the
// remainder, so the cost is bounded for any value. Non-finite phases give NaN.
inline float wrapPhase(float x) noexcept {
    if (!(std::abs(x) < 4.0 * kTwoPi)) {
        if (!std::isfinite(x)) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        double rest = std::fmod(static_cast<double>(x), kTwoPi);
        if (rest < 0.0) {
            rest += kTwoPi;
        }
        return static_cast<float>(rest);
    }
    while (x > kTwoPi) {
        x = static_cast<float>(x - kTwoPi);
    }
    while (x < 0.0f) {
        x = static_cast<float>(x + kTwoPi);
    }
    return x;
}

// Cycles per second of a periodic source: its free rate (Hz) when syncIndex is 0, else the
// tempo-sync entry (cycles per four beats) at the instrument's tempo. syncIndex: 0..19.
inline float cycleRate(int syncIndex, float freeRate, float beatsPerSecond) noexcept {
    return syncIndex == 0 ? freeRate : tempoSyncRate(syncIndex, beatsPerSecond);
}

// The phase (radians, 0..2 pi) an instrument-level source has at a song position, so that every
// such source stays locked to the music: 2 pi x seconds x rate when free, 2 pi x bars x cycles per
// bar when synchronised. Non-finite when the position or rate is (the caller then outputs 0).
inline float songPhase(int syncIndex, float freeRate, float beatPosition, float beatsPerSecond) noexcept {
    const float cycles = syncIndex == 0
                             ? beatPosition / beatsPerSecond * freeRate * 2.0f
                             : kTempoSyncTable[static_cast<std::size_t>(syncIndex)] * beatPosition * 0.5f;
    float phase = static_cast<float>(kPi * cycles);
    phase = static_cast<float>(std::fmod(static_cast<double>(phase), kTwoPiFloat));
    if (phase < 0.0f) {
        phase = static_cast<float>(phase + kTwoPi); // a negative rate or position runs backwards
    }
    return phase;
}

// Writes a signal that runs in a straight line from `from` to `to` over the block: one point per
// block (rate 0) plus the end value.
inline void writeBlockLine(SignalBuffer& out, float sampleRate, int frames, float from, float to) noexcept {
    out.layoutControl(0.0f, sampleRate, frames);
    out.channel[0][0] = from;
    out.controlEnd = to;
}

// The process of a one-input control module that maps every point of its input: output 0 takes
// the input's rate, and map(x) of each breakpoint and of the end value (non-finite results give
// 0). With the input unconnected the output is 0.
template <typename Map> void mapControlInput(Module& module, int frames, Map map) noexcept {
    if (module.outputs[0] == nullptr) {
        return;
    }
    module.prepareControlOutput(1, 0, frames);
    const SignalBuffer* input = module.inputBuffer(0);
    if (input == nullptr) {
        return;
    }
    SignalBuffer& out = *module.outputs[0];
    const int step = out.controlStep;
    for (int j = 0; j < out.length; ++j) {
        out.channel[0][j] = finiteOrZero(map(input->sampleAt(j * step)));
    }
    out.controlEnd = finiteOrZero(map(input->controlEnd));
}

} // namespace tonegraph
