// Envelopes whose every segment has a closed form, for checking the envelope modules: the
// rational curve with setting 0.5 is a straight line, and the exponential curve with setting 1
// (coefficient k = 0.999) falls or rises along 0.001^u.
#pragma once

#include <algorithm>
#include <cmath>

namespace tonegraph::testing {

struct EnvelopeShape {
    const char* name;
    int curveMode;   // 0 exponential, 1 rational
    float curve;     // 1 (exponential) or 0.5 (rational)
    int releaseMode; // 0 endless, 1 to zero within the release, 2 cut
};

// The settings every shape uses, in seconds and as a linear level.
struct EnvelopeTimes {
    double delay = 0.02;
    double attack = 0.1;
    double hold = 0.05;
    double decay = 0.2;
    double sustain = 0.5;
    double release = 0.3;
};

// The level at t seconds after the note start of an envelope released at releaseAt (after the
// decay has ended).
inline double envelopeLevel(const EnvelopeShape& shape, const EnvelopeTimes& times, double t,
                            double releaseAt) {
    const bool straight = shape.curveMode != 0;
    // Fraction of a curved segment done after the fraction u of its time.
    auto rise = [&](double u) { return straight ? u : (1.0 - std::pow(0.001, u)) / 0.999; };
    const double attackStart = times.delay;
    const double holdStart = attackStart + times.attack;
    const double decayStart = holdStart + times.hold;
    const double sustainStart = decayStart + times.decay;
    if (t < attackStart) {
        return 0.0;
    }
    if (t < holdStart) {
        return rise((t - attackStart) / times.attack);
    }
    if (t < decayStart) {
        return 1.0;
    }
    if (t < sustainStart) {
        return 1.0 - rise((t - decayStart) / times.decay) * (1.0 - times.sustain);
    }
    if (t < releaseAt) {
        return times.sustain;
    }
    const double u = (t - releaseAt) / times.release;
    const double r = times.sustain;
    switch (shape.releaseMode) {
    case 0: // endless: r (1 - k)^u, k = 0.999 (the rational shape has no endless form of its own)
        return r * std::pow(0.001, u);
    case 1:
        if (u >= 1.0) {
            return 0.0;
        }
        // The release runs along the whole curve from 1 to 0, entered at level r, so it ends
        // early when r is below 1.
        if (straight) {
            return std::max(0.0, r - u);
        }
        // The exponential curve that starts at r: 1 - (1 - (k r + 1 - k) (1 - k)^u) / k.
        return std::max(0.0, 1.0 - (1.0 - (0.999 * r + 0.001) * std::pow(0.001, u)) / 0.999);
    default:
        return 0.0;
    }
}

inline const EnvelopeShape kEnvelopeShapes[] = {
    {"straight, to zero", 1, 0.5f, 1},
    {"exponential, to zero", 0, 1.0f, 1},
    {"exponential, endless", 0, 1.0f, 0},
    {"straight, cut", 1, 0.5f, 2},
};

} // namespace tonegraph::testing
