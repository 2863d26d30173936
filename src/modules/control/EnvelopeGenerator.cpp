#include "modules/control/EnvelopeGenerator.h"

#include "dsp/Maths.h"

#include <cmath>

namespace tonegraph {

namespace {

constexpr float kFlatSlope = 0.01f;      // dB per second at or below which the sustain is flat
constexpr float kBoundaryRate = 5000.0f; // breakpoints per second around a stage change
constexpr float kSteadyRate = 50.0f;     // breakpoints per second in the flat stages
constexpr float kSegmentRate = 100.0f;   // breakpoints per segment length in the curved stages

// Curve settings outside 0..1 would put poles into the curves; NaN counts as 0.
float clampCurve(float c) noexcept {
    return c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f;
}

// Exponential coefficient k in 0.001 .. 0.999: nearly straight at 0, very bent at 1.
double exponentialCoefficient(float c) noexcept {
    const double curve = c;
    const double q = curve / (curve + (curve - 1.0) * static_cast<double>(EnvelopeGenerator::kCurveFactor));
    return 0.998 * q + 0.001;
}

// o in 0.001 .. 0.999 for a rational curve; its shape p = 1 - 1/o runs from -999 to about -0.001.
double rationalParameter(float c) noexcept {
    return 0.998 * static_cast<double>(c) + 0.001;
}

// The rational curve: 0 before u = 0, 1 after u = 1, u / (u + (u - 1) p) between.
double rational(double p, double u) noexcept {
    if (u < 0.0) {
        return 0.0;
    }
    if (u > 1.0) {
        return 1.0;
    }
    return u / (u + (u - 1.0) * p);
}

} // namespace

void EnvelopeGenerator::start() noexcept {
    time = 0.0f;
    started = true;
    released = false;

    const EnvelopeSettings& s = settings;
    const float attackCurve = clampCurve(s.attackCurve);
    const float decayCurve = clampCurve(s.decayCurve);
    const float delay = s.noDelays != 0 ? 0.0f : s.delay;
    const float hold = s.plainSustain != 0 ? 0.0f : s.hold;
    const float slope = s.plainSustain != 0 ? 0.0f : s.sustainSlope;

    attackBegin = delay;
    attackFinish = delay + s.attack;
    holdFinish = attackFinish + hold;
    sustainBegin = holdFinish + s.decay;

    const double kA = exponentialCoefficient(attackCurve);
    const double kD = exponentialCoefficient(decayCurve);
    inverseKA = 1.0 / kA;
    inverseKD = 1.0 / kD;
    if (s.attack > kShortestSegment) {
        lambdaA = maths::log(1.0 - kA) / s.attack;
        inverseAttack = 1.0 / s.attack;
    }
    if (s.decay > kShortestSegment) {
        lambdaD = maths::log(1.0 - kD) / s.decay;
        inverseDecay = 1.0 / s.decay;
    }
    // 6 dB per second doubles or halves the level each second.
    slopeRate = std::abs(slope) > kFlatSlope ? slope / 6.0 : 0.0;
    shapeA = 1.0 - 1.0 / rationalParameter(attackCurve);
    shapeD = 1.0 - 1.0 / rationalParameter(decayCurve);
}

void EnvelopeGenerator::release() noexcept {
    if (released) {
        return;
    }
    released = true;

    const EnvelopeSettings& s = settings;
    const float releaseCurve = clampCurve(s.releaseCurve);
    const float releaseDelay = s.noDelays != 0 ? 0.0f : s.releaseDelay;
    const float requested = sustainBegin > time ? sustainBegin : time;
    releaseStart = requested + releaseDelay;
    releaseFinish = releaseStart + s.release;
    const double r = sustainLevelAt(releaseStart);
    releaseLevel = r;

    const double kR = exponentialCoefficient(releaseCurve);
    inverseKR = 1.0 / kR;
    if (s.release > kShortestSegment) {
        lambdaR = maths::log(1.0 - kR) / s.release;
        inverseRelease = 1.0 / s.release;
    }
    // The curve through 1 at its offset start passes r at the release's start: solving
    // 1 - (1 - e^(lambda o)) / k = r for e^(lambda o) needs no logarithm and works for any r.
    releaseAnchor = kR * r + 1.0 - kR;

    const double o = rationalParameter(releaseCurve);
    shapeR = 1.0 - 1.0 / o;
    if (r > 1.0) {
        // The rational curve never exceeds 1: scale it to start at r instead of offsetting it.
        releaseScale = r;
        releaseOffset = 0.0;
    } else {
        // Offset u0 with 1 - R(p, u0) = r; the denominator is negative for r in 0..1.
        const double level = r > 0.0 ? r : 0.0;
        releaseScale = 1.0;
        releaseOffset = -((1.0 - level - o + o * level) * s.release) / (level + o - 2.0 * o * level - 1.0);
    }
}

double EnvelopeGenerator::sustainLevelAt(float t) const noexcept {
    if (slopeRate == 0.0) {
        return settings.sustain;
    }
    // sustain x 2^(seconds into the sustain x octaves per second): no logarithm of the level, so a
    // sustain of 0 or below stays well defined.
    return settings.sustain * maths::exp2(static_cast<double>(t - sustainBegin) * slopeRate);
}

EnvelopeStage EnvelopeGenerator::stageAt(float t) const noexcept {
    if (t < attackBegin) {
        return EnvelopeStage::Delay;
    }
    if (t < attackFinish) {
        return EnvelopeStage::Attack;
    }
    if (t < holdFinish) {
        return EnvelopeStage::Hold;
    }
    if (t < sustainBegin) {
        return EnvelopeStage::Decay;
    }
    if (!released || t < releaseStart) {
        return EnvelopeStage::Sustain;
    }
    switch (settings.releaseMode) {
    case 0:
        return EnvelopeStage::Release;
    case 1:
        return t < releaseFinish ? EnvelopeStage::Release : EnvelopeStage::Off;
    default:
        return EnvelopeStage::Off;
    }
}

float EnvelopeGenerator::valueAt(float t) const noexcept {
    const EnvelopeSettings& s = settings;
    const bool exponential = s.curveMode == 0;
    double value = 0.0;
    switch (stageAt(t)) {
    case EnvelopeStage::Attack: {
        if (s.attack <= kShortestSegment) {
            return 1.0f;
        }
        const double d = t - attackBegin;
        value =
            exponential ? (1.0 - maths::exp(d * lambdaA)) * inverseKA : rational(shapeA, d * inverseAttack);
        break;
    }
    case EnvelopeStage::Hold:
        return 1.0f;
    case EnvelopeStage::Decay: {
        if (s.decay <= kShortestSegment) {
            return s.sustain;
        }
        const double d = t - holdFinish;
        const double fall =
            exponential ? (1.0 - maths::exp(d * lambdaD)) * inverseKD : rational(shapeD, d * inverseDecay);
        value = 1.0 - fall * (1.0 - static_cast<double>(s.sustain));
        break;
    }
    case EnvelopeStage::Sustain:
        value = sustainLevelAt(t);
        break;
    case EnvelopeStage::Release: {
        if (s.release <= kShortestSegment) {
            return 0.0f;
        }
        const double d = t - releaseStart;
        if (s.releaseMode != 1) {
            value = releaseLevel * maths::exp(d * lambdaR); // endless, from the release level
        } else if (exponential) {
            value = 1.0 - (1.0 - maths::exp(d * lambdaR) * releaseAnchor) * inverseKR;
            value = value > 0.0 ? value : 0.0;
        } else {
            value = releaseScale * (1.0 - rational(shapeR, (d + releaseOffset) * inverseRelease));
        }
        break;
    }
    case EnvelopeStage::Delay:
    case EnvelopeStage::Off:
        break;
    }
    return static_cast<float>(value);
}

float EnvelopeGenerator::breakpointRate(int frames) const noexcept {
    if (!(sampleRate > 0.0f)) {
        return kSteadyRate;
    }
    const EnvelopeStage now = stageAt(time);
    if (now != stageAt(time + static_cast<float>(frames) / sampleRate)) {
        return kBoundaryRate;
    }
    float length = 0.0f;
    switch (now) {
    case EnvelopeStage::Attack:
        length = settings.attack;
        break;
    case EnvelopeStage::Decay:
        length = settings.decay;
        break;
    case EnvelopeStage::Release:
        length = settings.release;
        break;
    default:
        return kSteadyRate;
    }
    // An instantaneous segment holds its end level.
    return length > kShortestSegment ? kSegmentRate / length : kSteadyRate;
}

} // namespace tonegraph
