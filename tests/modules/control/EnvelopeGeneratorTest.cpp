#include "modules/control/EnvelopeGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tonegraph {
namespace {

constexpr float kRate = 44100.0f;
constexpr float kMinus72Db = 0.00025118864f; // 10^(-72/20)

EnvelopeGenerator started(const EnvelopeSettings& settings) {
    EnvelopeGenerator envelope;
    envelope.sampleRate = kRate;
    envelope.settings = settings;
    envelope.start();
    return envelope;
}

EnvelopeGenerator releasedAt(const EnvelopeSettings& settings, float time) {
    EnvelopeGenerator envelope = started(settings);
    envelope.time = time;
    envelope.release();
    return envelope;
}

// A full envelope with every segment present.
EnvelopeSettings fullSettings(int curveMode, float curve, int releaseMode = 1) {
    EnvelopeSettings s;
    s.delay = 0.01f;
    s.attack = 0.1f;
    s.hold = 0.05f;
    s.decay = 0.2f;
    s.sustain = 0.4f;
    s.release = 0.3f;
    s.attackCurve = curve;
    s.decayCurve = curve;
    s.releaseCurve = curve;
    s.curveMode = curveMode;
    s.releaseMode = releaseMode;
    return s;
}

float justBefore(float t) {
    return std::nextafter(t, 0.0f);
}

struct CurveCase {
    int curveMode;
    float curve;
};
const CurveCase kCurves[] = {{0, 0.0f}, {0, 0.3f}, {0, 1.0f}, {1, 0.0f}, {1, 0.5f}, {1, 1.0f}};

std::string describe(const CurveCase& c) {
    return "mode " + std::to_string(c.curveMode) + " curve " + std::to_string(c.curve);
}

TEST(EnvelopeGenerator, SegmentsFollowEachOtherAtTheirTimes) {
    for (const CurveCase& c : kCurves) {
        const EnvelopeGenerator e = releasedAt(fullSettings(c.curveMode, c.curve), 0.5f);
        EXPECT_FLOAT_EQ(e.attackStart(), 0.01f);
        EXPECT_FLOAT_EQ(e.attackEnd(), 0.11f);
        EXPECT_FLOAT_EQ(e.holdEnd(), 0.16f);
        EXPECT_FLOAT_EQ(e.sustainStart(), 0.36f);
        EXPECT_FLOAT_EQ(e.releaseBegin(), 0.5f);
        EXPECT_FLOAT_EQ(e.releaseEnd(), 0.8f);
        const struct {
            float t;
            EnvelopeStage stage;
        } points[] = {
            {0.0f, EnvelopeStage::Delay},    {0.005f, EnvelopeStage::Delay}, {0.01f, EnvelopeStage::Attack},
            {0.1f, EnvelopeStage::Attack},   {0.11f, EnvelopeStage::Hold},   {0.15f, EnvelopeStage::Hold},
            {0.16f, EnvelopeStage::Decay},   {0.35f, EnvelopeStage::Decay},  {0.36f, EnvelopeStage::Sustain},
            {0.49f, EnvelopeStage::Sustain}, {0.5f, EnvelopeStage::Release}, {0.79f, EnvelopeStage::Release},
            {0.8f, EnvelopeStage::Off},      {5.0f, EnvelopeStage::Off}};
        for (const auto& p : points) {
            EXPECT_EQ(e.stageAt(p.t), p.stage) << describe(c) << " t " << p.t;
        }
        EXPECT_EQ(e.valueAt(0.005f), 0.0f) << describe(c);
        EXPECT_EQ(e.valueAt(0.13f), 1.0f) << describe(c);
        EXPECT_EQ(e.valueAt(0.4f), 0.4f) << describe(c);
        EXPECT_EQ(e.valueAt(0.8f), 0.0f) << describe(c);
    }
}

TEST(EnvelopeGenerator, CurvesRunMonotonicallyBetweenTheirEndLevels) {
    struct Segment {
        const char* name;
        float begin;
        float end;
        float from;
        float to;
    };
    const Segment segments[] = {{"attack", 0.01f, 0.11f, 0.0f, 1.0f},
                                {"decay", 0.16f, 0.36f, 1.0f, 0.4f},
                                {"release", 0.5f, 0.8f, 0.4f, 0.0f}};
    for (const CurveCase& c : kCurves) {
        const EnvelopeGenerator e = releasedAt(fullSettings(c.curveMode, c.curve), 0.5f);
        for (const Segment& s : segments) {
            EXPECT_NEAR(e.valueAt(s.begin), s.from, 1e-6f) << describe(c) << ' ' << s.name;
            EXPECT_NEAR(e.valueAt(justBefore(s.end)), s.to, 1e-3f) << describe(c) << ' ' << s.name;
            const float direction = s.to > s.from ? 1.0f : -1.0f;
            float previous = s.from;
            for (int i = 1; i < 1000; ++i) {
                const float value = e.valueAt(s.begin + (s.end - s.begin) * static_cast<float>(i) / 1000.0f);
                ASSERT_GE(direction * (value - previous), -1e-6f) << describe(c) << ' ' << s.name << ' ' << i;
                previous = value;
            }
        }
    }
}

TEST(EnvelopeGenerator, CurveFamiliesHaveTheirShapes) {
    const float u[] = {0.1f, 0.25f, 0.5f, 0.75f};
    // Exponential with curve 0 (k = 0.001) is straight to within a tenth of a percent; with curve 1
    // (k = 0.999) it is (1 - 0.001^u) / 0.999.
    const EnvelopeGenerator straight = started(fullSettings(0, 0.0f));
    const EnvelopeGenerator bent = started(fullSettings(0, 1.0f));
    // Rational with curve 0.5 (p = -1) is exactly straight.
    const EnvelopeGenerator line = started(fullSettings(1, 0.5f));
    for (float x : u) {
        const float t = 0.01f + 0.1f * x;
        EXPECT_NEAR(straight.valueAt(t), x, 1e-3f) << x;
        EXPECT_NEAR(bent.valueAt(t), (1.0 - std::pow(0.001, x)) / 0.999, 1e-5) << x;
        EXPECT_NEAR(line.valueAt(t), x, 1e-5f) << x;
        // The decay falls from 1 to the sustain level of 0.4 the same way.
        EXPECT_NEAR(line.valueAt(0.16f + 0.2f * x), 1.0f - 0.6f * x, 1e-5f) << x;
    }
    // Rational curve 1 rises almost at once, curve 0 only at the very end.
    EXPECT_GT(started(fullSettings(1, 1.0f)).valueAt(0.01f + 0.001f), 0.9f);
    EXPECT_LT(started(fullSettings(1, 0.0f)).valueAt(0.01f + 0.099f), 0.1f);
}

TEST(EnvelopeGenerator, EarlyReleaseWaitsForTheDecay) {
    EnvelopeSettings s = fullSettings(0, 0.5f);
    const EnvelopeGenerator e = releasedAt(s, 0.05f); // during the attack
    EXPECT_FLOAT_EQ(e.releaseBegin(), 0.36f);
    EXPECT_EQ(e.stageAt(0.2f), EnvelopeStage::Decay);
    EXPECT_NEAR(e.valueAt(0.36f), 0.4f, 1e-6f);
    EXPECT_LT(e.valueAt(0.5f), 0.4f);
    // A release delay lets the sustain go on for that long after the request.
    s.releaseDelay = 0.25f;
    const EnvelopeGenerator delayed = releasedAt(s, 1.0f);
    EXPECT_FLOAT_EQ(delayed.releaseBegin(), 1.25f);
    EXPECT_EQ(delayed.valueAt(1.2f), 0.4f);
    // A second note-off changes nothing.
    EnvelopeGenerator twice = releasedAt(s, 1.0f);
    twice.time = 1.4f;
    twice.release();
    EXPECT_FLOAT_EQ(twice.releaseBegin(), 1.25f);
}

TEST(EnvelopeGenerator, ReleaseModes) {
    // Endless release (mode 0): after one release time the level is r (1 - k); with curve 1,
    // k = 0.999, that is -60 dB, and -72 dB falls at 72 / 60 of the release time.
    EnvelopeSettings s = fullSettings(0, 1.0f, 0);
    s.sustain = 1.0f;
    const EnvelopeGenerator endless = releasedAt(s, 1.0f);
    EXPECT_NEAR(endless.valueAt(1.3f), 0.001f, 1e-6f);
    EXPECT_GT(endless.valueAt(1.0f + 0.3f * 1.19f), kMinus72Db);
    EXPECT_LT(endless.valueAt(1.0f + 0.3f * 1.21f), kMinus72Db);
    EXPECT_EQ(endless.stageAt(100.0f), EnvelopeStage::Release);
    EXPECT_GT(endless.valueAt(3.0f), 0.0f);
    // Mode 1 reaches 0 within the release time, passing -72 dB before it.
    s.releaseMode = 1;
    const EnvelopeGenerator bounded = releasedAt(s, 1.0f);
    EXPECT_GT(bounded.valueAt(1.25f), 0.0f);
    EXPECT_LT(bounded.valueAt(justBefore(1.3f)), kMinus72Db);
    EXPECT_EQ(bounded.valueAt(1.3f), 0.0f);
    // Any other mode cuts to 0 at once.
    s.releaseMode = 2;
    const EnvelopeGenerator cut = releasedAt(s, 1.0f);
    EXPECT_EQ(cut.valueAt(justBefore(1.0f)), 1.0f);
    EXPECT_EQ(cut.valueAt(1.0f), 0.0f);
    EXPECT_EQ(cut.stageAt(1.0f), EnvelopeStage::Off);
}

TEST(EnvelopeGenerator, ReleaseStartsFromAnyLevel) {
    // Released in a sloping sustain, during the decay, or above full level: the release continues
    // from exactly where the envelope is, in both curve families and both release modes.
    struct Case {
        float sustain;
        float slope;
        float releaseTime;
    };
    const Case cases[] = {
        {0.8f, -3.0f, 2.0f}, {0.5f, 0.0f, 0.2f}, {1.5f, 0.0f, 1.0f}, {0.9f, 4.0f, 1.5f}, {0.0f, -6.0f, 1.0f}};
    for (const Case& k : cases) {
        for (const CurveCase& c : kCurves) {
            for (int releaseMode : {0, 1}) {
                EnvelopeSettings s = fullSettings(c.curveMode, c.curve, releaseMode);
                s.sustain = k.sustain;
                s.sustainSlope = k.slope;
                const EnvelopeGenerator e = releasedAt(s, k.releaseTime);
                const float begin = e.releaseBegin();
                const float before = e.valueAt(justBefore(begin));
                const float at = e.valueAt(begin);
                EXPECT_TRUE(std::isfinite(at));
                EXPECT_NEAR(at, before, 1e-4f * (1.0f + before))
                    << describe(c) << " release mode " << releaseMode << " sustain " << k.sustain << " slope "
                    << k.slope;
                EXPECT_LE(e.valueAt(begin + 0.01f), at + 1e-6f) << describe(c);
            }
        }
    }
}

TEST(EnvelopeGenerator, SustainSlopeDoublesOrHalvesPerSixDb) {
    EnvelopeSettings s = fullSettings(0, 0.5f);
    s.sustainSlope = -6.0f;
    const EnvelopeGenerator falling = started(s);
    EXPECT_NEAR(falling.valueAt(0.36f + 1.0f), 0.2f, 1e-5f);
    EXPECT_NEAR(falling.valueAt(0.36f + 2.0f), 0.1f, 1e-5f);
    s.sustainSlope = 6.0f;
    EXPECT_NEAR(started(s).valueAt(0.36f + 1.0f), 0.8f, 1e-5f);
    s.sustainSlope = 0.01f; // within the flat range
    EXPECT_EQ(started(s).valueAt(10.0f), 0.4f);
    s.sustainSlope = -6.0f;
    s.sustain = 0.0f; // a silent sustain stays silent, and finite
    EXPECT_EQ(started(s).valueAt(2.0f), 0.0f);
}

TEST(EnvelopeGenerator, PlainSustainAndNoDelaysSwitches) {
    EnvelopeSettings s = fullSettings(0, 0.5f);
    s.sustainSlope = -6.0f;
    s.releaseDelay = 0.5f;
    s.plainSustain = 1;
    const EnvelopeGenerator plain = releasedAt(s, 2.0f);
    EXPECT_FLOAT_EQ(plain.holdEnd(), plain.attackEnd());
    EXPECT_EQ(plain.valueAt(2.0f), 0.4f); // no slope
    EXPECT_FLOAT_EQ(plain.releaseBegin(), 2.5f);
    s.plainSustain = 0;
    s.noDelays = 1;
    const EnvelopeGenerator noDelays = releasedAt(s, 2.0f);
    EXPECT_EQ(noDelays.attackStart(), 0.0f);
    EXPECT_GT(noDelays.valueAt(0.001f), 0.0f);
    EXPECT_FLOAT_EQ(noDelays.releaseBegin(), 2.0f);
}

TEST(EnvelopeGenerator, BadSettingsStayWellBehaved) {
    // Curve settings outside 0..1 act as the nearest end (NaN as 0).
    const struct {
        float curve;
        float clamped;
    } curves[] = {{-1.0f, 0.0f}, {2.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    for (const auto& c : curves) {
        for (int mode : {0, 1}) {
            const EnvelopeGenerator bad = releasedAt(fullSettings(mode, c.curve), 0.5f);
            const EnvelopeGenerator good = releasedAt(fullSettings(mode, c.clamped), 0.5f);
            for (float t = 0.0f; t < 1.0f; t += 0.0125f) {
                ASSERT_EQ(bad.valueAt(t), good.valueAt(t)) << c.curve << ' ' << mode << ' ' << t;
            }
        }
    }
    // Segments of 0.1 ms or less are instantaneous, even on a generator that never had longer ones
    // (no coefficients of an earlier note to fall back on): the endless release of length 0 is
    // silent at once, and a short release never rises above its start level.
    for (int releaseMode : {0, 1}) {
        for (float length : {0.0f, 0.00005f}) {
            EnvelopeSettings s = fullSettings(0, 0.5f, releaseMode);
            s.release = length;
            const EnvelopeGenerator e = releasedAt(s, 1.0f);
            EXPECT_EQ(e.valueAt(1.0f), 0.0f) << releaseMode << ' ' << length;
            EXPECT_EQ(e.valueAt(2.0f), 0.0f) << releaseMode << ' ' << length;
        }
    }
    EnvelopeSettings s = fullSettings(0, 0.5f);
    s.attack = 0.00005f;
    s.decay = 0.00005f;
    const EnvelopeGenerator fast = started(s);
    EXPECT_EQ(fast.valueAt(0.01f), 1.0f);
    EXPECT_EQ(fast.valueAt(fast.holdEnd() + 0.00002f), 0.4f);
}

TEST(EnvelopeGenerator, BreakpointRateFollowsTheStage) {
    EnvelopeGenerator e = started(fullSettings(0, 0.5f));
    e.time = 0.05f; // inside the 0.1 s attack
    EXPECT_FLOAT_EQ(e.breakpointRate(256), 1000.0f);
    e.time = 0.108f; // the attack ends within the next 256 frames
    EXPECT_EQ(e.breakpointRate(256), 5000.0f);
    e.time = 2.0f; // flat sustain
    EXPECT_EQ(e.breakpointRate(256), 50.0f);
    e.release();
    e.time = 2.1f; // inside the 0.3 s release
    EXPECT_FLOAT_EQ(e.breakpointRate(256), 100.0f / 0.3f);
}

} // namespace
} // namespace tonegraph
