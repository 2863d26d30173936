// What the two envelope modules share: their fifteen settings by parameter index, and the bounds
// that keep an envelope's output finite whatever values reach it.
#pragma once

#include "modules/control/EnvelopeGenerator.h"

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
