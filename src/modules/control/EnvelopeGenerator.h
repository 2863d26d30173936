// The note envelope: delay, attack, hold, decay, sustain (optionally sloping) and release, each
// curved segment shaped by a curve setting in one of two families (exponential or rational). The
// value is a closed-form function of the time since the note started, so callers may sample it at
// any spacing; breakpointRate tells them how finely the coming block needs it.
#pragma once

namespace tonegraph {

// Settings, copied in by the owning module at every note start. Times in seconds.
struct EnvelopeSettings {
    float attack = 0.0f;
    float decay = 0.0f;
    float sustain = 0.0f; // level relative to the peak (1 = peak)
    float release = 0.0f;
    float attackCurve = 0.0f; // 0..1 (values outside are clamped): 0 straight-ish, 1 most bent
    float decayCurve = 0.0f;
    float releaseCurve = 0.0f;
    int curveMode = 0;         // 0 exponential curves, anything else rational curves
    int releaseMode = 0;       // 0 endless exponential release, 1 reaches 0 within release, else cut to 0
    int plainSustain = 0;      // non-zero: hold and sustainSlope count as 0
    int noDelays = 0;          // non-zero: delay and releaseDelay count as 0
    float sustainSlope = 0.0f; // dB per second at 6 dB per doubling; |slope| <= 0.01 is flat
    float hold = 0.0f;         // time at the peak between attack and decay
    float delay = 0.0f;        // silence before the attack
    float releaseDelay = 0.0f; // time the sustain goes on after the release was requested
};

enum class EnvelopeStage { Delay, Attack, Hold, Decay, Sustain, Release, Off };

class EnvelopeGenerator {
public:
    // Single-precision constant that bends the exponential curves: curve setting c maps to the
    // coefficient 0.998 c / (c + (c - 1) kCurveFactor) + 0.001.
    static constexpr float kCurveFactor = -0.07526881247758865f;
    // Segments this short or shorter are taken as instantaneous: their value is their end level.
    static constexpr float kShortestSegment = 0.0001f;

    // A new note from the settings: time 0, not released.
    void start() noexcept;
    // Note-off at the current time. A release requested before the decay has finished takes effect
    // when it finishes; the release then starts from the sustain level of that moment. Further
    // requests before the next start change nothing.
    void release() noexcept;

    // Value at t seconds after the start; the peak is 1.
    float valueAt(float t) const noexcept;
    EnvelopeStage stageAt(float t) const noexcept;
    // Breakpoints per second the caller should use for the next frames frames from time: 5000 when
    // a stage boundary falls inside, else 100 per segment length in attack, decay and release, and
    // 50 in the flat stages.
    float breakpointRate(int frames) const noexcept;

    // Segment boundaries in seconds since the start; the release ones are set by release.
    float attackStart() const noexcept { return attackBegin; }
    float attackEnd() const noexcept { return attackFinish; }
    float holdEnd() const noexcept { return holdFinish; }
    float sustainStart() const noexcept { return sustainBegin; }
    float releaseBegin() const noexcept { return releaseStart; }
    float releaseEnd() const noexcept { return releaseFinish; }

    EnvelopeSettings settings;
    float time = 0.0f;       // seconds since the last start; the owner advances it
    bool released = false;   // a release was requested since the last start
    bool started = false;    // started at least once
    float sampleRate = 0.0f; // Hz, set by the owner

private:
    double sustainLevelAt(float t) const noexcept;

    float attackBegin = 0.0f;
    float attackFinish = 0.0f;
    float holdFinish = 0.0f;
    float sustainBegin = 0.0f;
    float releaseStart = 0.0f;
    float releaseFinish = 0.0f;

    // Derived values are kept in double: the curves subtract nearly equal numbers (1 - e^(lambda d)
    // with k = 0.001 is a thousandth of its terms), which in float would leave steps of about 1e-4.
    // Exponential curves: value 1 - e^(lambda d) scaled by 1/k, lambda = ln(1 - k) / length.
    double lambdaA = 0.0;
    double lambdaD = 0.0;
    double lambdaR = 0.0;
    double inverseKA = 1.0;
    double inverseKD = 1.0;
    double inverseKR = 1.0;
    double inverseAttack = 0.0;
    double inverseDecay = 0.0;
    double inverseRelease = 0.0;
    // Rational curves: u / (u + (u - 1) p).
    double shapeA = -1.0;
    double shapeD = -1.0;
    double shapeR = -1.0;

    double slopeRate = 0.0;    // sustain slope in octaves of level per second; 0 when flat
    double releaseLevel = 0.0; // level at releaseBegin
    // Release-curve offsets that make each curve start at releaseLevel.
    double releaseAnchor = 1.0; // exponential, releaseMode 1: e^(lambda offset) = k r + 1 - k
    double releaseOffset = 0.0; // rational: time offset in seconds
    double releaseScale = 1.0;  // rational from above 1: the curve scaled to start at the level
};

} // namespace tonegraph
