// What the two envelope modules share: their fifteen settings by parameter index and their
// declarations, and the bounds that keep an envelope's output finite whatever values reach it.
#pragma once

#include "graph/ModuleKind.h"
#include "modules/control/EnvelopeGenerator.h"

#include <array>

namespace tonegraph {

// The settings both envelope modules take by index; the two differ only in how they read the
// sustain level (index 7) and the sustain slope (index 9), which their own setParameter handles.
enum EnvelopeParameter : int {
    kEnvelopeCurveMode = 1,
    kEnvelopeReleaseMode = 2,
    kEnvelopePlainSustain = 3,
    kEnvelopeNoDelays = 4,
    kEnvelopeAttack = 5,
    kEnvelopeDecay = 6,
    kEnvelopeSustain = 7,
    kEnvelopeRelease = 8,
    kEnvelopeSustainSlope = 9,
    kEnvelopeHold = 10,
    kEnvelopeAttackCurve = 11,
    kEnvelopeDecayCurve = 12,
    kEnvelopeReleaseCurve = 13,
    kEnvelopeDelay = 14,
    kEnvelopeReleaseDelay = 15,
};

// Longest segment time the song check accepts, seconds.
inline constexpr float kLongestEnvelopeTime = 300.0f;
// Largest level an envelope module passes on: +100 dB. A rising sustain slope grows without bound
// while the key is held; the cap keeps the level finite for any hold time and any setting.
inline constexpr float kLargestEnvelopeLevel = 100000.0f;
// Steepest sustain slope a module uses, in dB per second either way.
inline constexpr float kSteepestSustainSlope = 1000.0f;

inline constexpr const char* kEnvelopeCurveModeNames[] = {"exponential", "rational"};
inline constexpr const char* kEnvelopeReleaseModeNames[] = {"endless", "reachesZero", "cut"};

// The fifteen declarations of an envelope module, given its own sustain level (index 7) and sustain
// slope (index 9); the other thirteen the two modules read alike.
constexpr std::array<ParameterSpec, 15> envelopeDeclarations(const ParameterSpec& sustain,
                                                             const ParameterSpec& sustainSlope) {
    constexpr OutOfRange kReject = OutOfRange::Reject;
    constexpr OutOfRange kClamp = OutOfRange::Clamp;
    return {{
        {kEnvelopeCurveMode, "curveMode", 0.0f, 1.0f, true, kReject, false, "", 0.0f, true,
         "family of the attack, decay and release curves", kEnvelopeCurveModeNames},
        {kEnvelopeReleaseMode, "releaseMode", 0.0f, 2.0f, true, kReject, false, "", 1.0f, true,
         "how the release ends: endless (an exponential fall that never reaches 0), reachesZero (0 at "
         "the end of the release time) or cut (0 as soon as the release begins)",
         kEnvelopeReleaseModeNames},
        {kEnvelopePlainSustain, "plainSustain", 0.0f, 1.0f, true, kReject, false, "", 0.0f, true,
         "1: hold and sustain slope count as 0, so a flat sustain follows the decay"},
        {kEnvelopeNoDelays, "noDelays", 0.0f, 1.0f, true, kReject, false, "", 0.0f, true,
         "1: delay and release delay count as 0"},
        {kEnvelopeAttack, "attack", 0.0f, kLongestEnvelopeTime, false, kReject, false, "s", 0.0f, false,
         "time of the rise from 0 to the peak"},
        {kEnvelopeDecay, "decay", 0.0f, kLongestEnvelopeTime, false, kReject, false, "s", 0.0f, false,
         "time of the fall from the peak to the sustain level; a note released earlier still decays"},
        sustain,
        {kEnvelopeRelease, "release", 0.0f, kLongestEnvelopeTime, false, kReject, false, "s", 0.0f, false,
         "time of the fall after the note is released (how it ends: releaseMode)"},
        sustainSlope,
        {kEnvelopeHold, "hold", 0.0f, kLongestEnvelopeTime, false, kReject, false, "s", 0.0f, true,
         "time at the peak between attack and decay"},
        {kEnvelopeAttackCurve, "attackCurve", 0.0f, 1.0f, false, kClamp, false, "", 0.5f, true,
         "bend of the attack: exponential curves run from almost straight (0) to a fast rise that "
         "slows (1); rational ones are straight at 0.5, start slowly below it and fast above it"},
        {kEnvelopeDecayCurve, "decayCurve", 0.0f, 1.0f, false, kClamp, false, "", 0.5f, true,
         "bend of the decay: exponential curves run from almost straight (0) to a fast fall that "
         "slows (1); rational ones are straight at 0.5, start slowly below it and fast above it"},
        {kEnvelopeReleaseCurve, "releaseCurve", 0.0f, 1.0f, false, kClamp, false, "", 0.5f, true,
         "bend of the release, as decayCurve; an endless release falls per release time by almost "
         "nothing at 0, about 23 dB at 0.5 and 60 dB at 1"},
        {kEnvelopeDelay, "delay", 0.0f, kLongestEnvelopeTime, false, kReject, false, "s", 0.0f, true,
         "silence between the note start and the attack"},
        {kEnvelopeReleaseDelay, "releaseDelay", 0.0f, kLongestEnvelopeTime, false, kReject, false, "s", 0.0f,
         true, "time the sustain goes on after the note is released, before the release"},
    }};
}

// level clamped to +-kLargestEnvelopeLevel; NaN becomes 0.
inline float boundedEnvelopeLevel(float level) noexcept {
    if (level != level) {
        return 0.0f;
    }
    return level < -kLargestEnvelopeLevel ? -kLargestEnvelopeLevel
                                          : (level > kLargestEnvelopeLevel ? kLargestEnvelopeLevel : level);
}

// dB per second clamped to +-kSteepestSustainSlope; NaN becomes flat (0).
inline float boundedSustainSlope(float slope) noexcept {
    if (slope != slope) {
        return 0.0f;
    }
    return slope < -kSteepestSustainSlope ? -kSteepestSustainSlope
                                          : (slope > kSteepestSustainSlope ? kSteepestSustainSlope : slope);
}

// An integer setting sent as a float: truncated toward zero; NaN gives 0 and values beyond the
// int range saturate, so the conversion is always defined.
inline int truncatedSetting(float value) noexcept {
    if (!(value > -2147483520.0f)) {
        return value != value ? 0 : -2147483520;
    }
    return value < 2147483520.0f ? static_cast<int>(value) : 2147483520;
}

// Stores one of the settings the two modules read alike (every index but 7 and 9). Returns false
// for any other index.
inline bool storeCommonEnvelopeSetting(EnvelopeSettings& settings, int index, float value) noexcept {
    switch (index) {
    case kEnvelopeCurveMode:
        settings.curveMode = truncatedSetting(value);
        return true;
    case kEnvelopeReleaseMode:
        settings.releaseMode = truncatedSetting(value);
        return true;
    case kEnvelopePlainSustain:
        settings.plainSustain = truncatedSetting(value);
        return true;
    case kEnvelopeNoDelays:
        settings.noDelays = truncatedSetting(value);
        return true;
    case kEnvelopeAttack:
        settings.attack = value;
        return true;
    case kEnvelopeDecay:
        settings.decay = value;
        return true;
    case kEnvelopeRelease:
        settings.release = value;
        return true;
    case kEnvelopeHold:
        settings.hold = value;
        return true;
    case kEnvelopeAttackCurve:
        settings.attackCurve = value; // the generator clamps curves into 0..1
        return true;
    case kEnvelopeDecayCurve:
        settings.decayCurve = value;
        return true;
    case kEnvelopeReleaseCurve:
        settings.releaseCurve = value;
        return true;
    case kEnvelopeDelay:
        settings.delay = value;
        return true;
    case kEnvelopeReleaseDelay:
        settings.releaseDelay = value;
        return true;
    default:
        return false;
    }
}

} // namespace tonegraph
