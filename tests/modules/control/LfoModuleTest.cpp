#include "modules/control/LfoModule.h"
#include "dsp/TempoSyncTable.h"
#include "modules/control/ControlProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace tonegraph {
namespace {

using testing::appendFrames;
using testing::ControlRamp;
using testing::meanPeriod;
using testing::placeModule;
using testing::risingCrossings;

constexpr double kPi = std::numbers::pi;

// The six waves as fractions f of a cycle (0..1), written from their descriptions.
double referenceWave(int waveform, double f) {
    switch (waveform) {
    case 0:
        return 0.5 - 0.5 * std::cos(2.0 * kPi * f);
    case 1:
        return f < 0.5 ? 2.0 * f : 2.0 - 2.0 * f;
    case 2:
        return f;
    case 3:
        return 1.0 - f;
    case 4:
        return f < 0.5 ? 1.0 : 0.0;
    default:
        return f < 0.5 ? 0.0 : 1.0;
    }
}

// Cycle fractions at which a wave has a corner or a jump (none for the raised cosine).
std::vector<double> cornersOf(int waveform) {
    switch (waveform) {
    case 0:
        return {};
    case 2:
    case 3:
        return {0.0};
    default:
        return {0.0, 0.5};
    }
}

class Lfo : public ::testing::Test {
protected:
    Lfo() : instrument(testing::makeInstrument()), in(*instrument) {}

    // A voice-level LFO, started as by a note.
    LfoModule& voiceLfo(int waveform, float rate, float amplitude = 1.0f, int slot = 16) {
        Voice& voice = in.voice(0);
        auto& lfo = placeModule(voice.controlPatch, std::make_unique<LfoModule>(&voice, &in, slot, 0));
        configure(lfo, waveform, rate, amplitude);
        lfo.start(60, 100);
        return lfo;
    }
    LfoModule& instrumentLfo(int waveform, float rate, float amplitude = 1.0f, int slot = 0) {
        auto& lfo = placeModule(in.controlPatch, std::make_unique<LfoModule>(nullptr, &in, slot, 0));
        configure(lfo, waveform, rate, amplitude);
        return lfo;
    }
    static void configure(LfoModule& lfo, int waveform, float rate, float amplitude) {
        lfo.setParameter(1, static_cast<float>(waveform));
        lfo.setParameter(3, rate);
        lfo.setParameter(4, amplitude);
    }
    // A constant control source (one point per block) in an earlier slot, feeding an LFO input.
    ControlRamp& constantInput(Patch& patch, Voice* voice, int slot, float value) {
        auto& source = placeModule(patch, std::make_unique<ControlRamp>(voice, &in, slot));
        source.from = source.to = value;
        return source;
    }
    // Renders blocks of one module (moving the song on after each) and returns every frame.
    std::vector<float> run(Module& module, int blocks) {
        std::vector<float> signal;
        for (int b = 0; b < blocks; ++b) {
            module.process(kBlockFrames);
            appendFrames(module, signal);
            in.advanceBeat();
        }
        return signal;
    }

    std::unique_ptr<Instrument> instrument;
    Instrument& in;
};

TEST_F(Lfo, EveryWaveformRepeatsAtItsFreeRate) {
    const double period = 44100.0 / 5.0;
    for (int waveform = 0; waveform < 6; ++waveform) {
        LfoModule& lfo = voiceLfo(waveform, 5.0f, 1.0f, 16 + waveform);
        const std::vector<float> signal = run(lfo, static_cast<int>(12 * period / kBlockFrames) + 2);
        // One rising pass through the middle per cycle: at the quarter (cosine, triangle), the half
        // (rising saw, inverted square) or the wrap (falling saw, square).
        const std::vector<double> crossings = risingCrossings(signal, 0.5);
        ASSERT_GE(crossings.size(), 12u) << waveform;
        for (std::size_t i = 1; i < crossings.size(); ++i) {
            EXPECT_NEAR(crossings[i] - crossings[i - 1], period, 4.0) << waveform << " cycle " << i;
        }
        EXPECT_NEAR(meanPeriod(crossings), period, 1.0) << waveform;
    }
}

TEST_F(Lfo, TempoSyncedPeriodsFollowTheTableAt230Bpm) {
    struct Case {
        int syncIndex;
        bool instrumentLevel;
    };
    const Case cases[] = {{3, false}, {5, false}, {7, false}, {10, false}, {18, false},
                          {3, true},  {5, true},  {7, true},  {13, true},  {18, true}};
    for (const Case& c : cases) {
        auto fresh = testing::makeInstrument(); // the song starts at beat 0
        Instrument& song = *fresh;
        const double cyclesPerSecond =
            kTempoSyncTable[static_cast<std::size_t>(c.syncIndex)] * (230.0 / 60.0) / 4.0;
        const double period = 44100.0 / cyclesPerSecond;
        Voice* voice = c.instrumentLevel ? nullptr : &song.voice(0);
        Patch& patch = c.instrumentLevel ? song.controlPatch : song.voice(0).controlPatch;
        auto& lfo =
            placeModule(patch, std::make_unique<LfoModule>(voice, &song, c.instrumentLevel ? 1 : 17, 0));
        configure(lfo, 2, 7.0f, 1.0f); // rising saw; the free rate must be ignored
        lfo.setParameter(2, static_cast<float>(c.syncIndex));
        lfo.start(60, 100);
        std::vector<float> signal;
        const int blocks = static_cast<int>(3.2 * period / kBlockFrames) + 2;
        for (int b = 0; b < blocks; ++b) {
            lfo.process(kBlockFrames);
            appendFrames(lfo, signal);
            song.advanceBeat();
        }
        const std::vector<double> crossings = risingCrossings(signal, 0.5);
        ASSERT_GE(crossings.size(), 3u) << c.syncIndex;
        // The song position is a float summed once per block: allow it a relative drift of 1e-4.
        const double tolerance = c.instrumentLevel ? 1e-4 * period : 1.0;
        EXPECT_NEAR(meanPeriod(crossings), period, tolerance) << c.syncIndex << " " << c.instrumentLevel;
    }
    // One cycle per bar of four beats: 0.958 cycles per second.
    EXPECT_NEAR(kTempoSyncTable[7] * (230.0 / 60.0) / 4.0, 0.958, 0.001);
}

TEST_F(Lfo, ShapeAtQuarterPeriods) {
    struct Case {
        int waveform;
        double values[4]; // at 0, 1/4, 1/2 and 3/4 of a cycle
    };
    const Case cases[] = {
        {0, {0.0, 0.5, 1.0, 0.5}},   {1, {0.0, 0.5, 1.0, 0.5}}, {2, {0.0, 0.25, 0.5, 0.75}},
        {3, {1.0, 0.75, 0.5, 0.25}}, {4, {1.0, 1.0, 0.0, 0.0}}, {5, {0.0, 0.0, 1.0, 1.0}},
    };
    for (const Case& c : cases) {
        // A standing wave (rate 0) read at the phase offset.
        LfoModule& lfo = voiceLfo(c.waveform, 0.0f, 2.0f);
        for (int quarter = 0; quarter < 4; ++quarter) {
            lfo.setParameter(5, 90.0f * static_cast<float>(quarter));
            lfo.process(kBlockFrames);
            const SignalBuffer& out = *lfo.outputs[0];
            EXPECT_EQ(out.length, 1);
            EXPECT_NEAR(out.sampleAt(0), 2.0 * c.values[quarter], 1e-6) << c.waveform << " at " << quarter;
            EXPECT_NEAR(out.controlEnd, 2.0 * c.values[quarter], 1e-6) << c.waveform << " at " << quarter;
        }
    }
}

TEST_F(Lfo, RunningWaveMatchesItsShapeBetweenCorners) {
    // 44.1 Hz: a cycle of 1000 frames, so corners fall anywhere within the blocks.
    const double period = 1000.0;
    for (int waveform = 0; waveform < 6; ++waveform) {
        for (const float offsetDegrees : {0.0f, 90.0f, 200.0f}) {
            LfoModule& lfo = voiceLfo(waveform, 44.1f);
            lfo.setParameter(5, offsetDegrees);
            const std::vector<float> signal = run(lfo, 12);
            for (std::size_t n = 0; n < signal.size(); ++n) {
                double f = static_cast<double>(n) / period + offsetDegrees / 360.0;
                f -= std::floor(f);
                bool nearCorner = false;
                for (double corner : cornersOf(waveform)) {
                    double distance = std::abs(f - corner) * period;
                    distance = std::min(distance, period - distance);
                    nearCorner = nearCorner || distance < 5.0;
                }
                if (!nearCorner) {
                    ASSERT_NEAR(signal[n], referenceWave(waveform, f), 3e-4)
                        << "waveform " << waveform << " offset " << offsetDegrees << " frame " << n;
                }
            }
        }
    }
}

TEST_F(Lfo, VoiceLfoRestartsAtPhaseZeroWithEveryNote) {
    auto rendering = testing::makeRenderingInstrument();
    Instrument& song = *rendering;
    song.postEdit(testing::createCommand(kControlPatch, 0, 16));
    song.postParameter(testing::controlAddress(16, 1), 2.0f);  // rising saw
    song.postParameter(testing::controlAddress(16, 3), 3.0f);  // Hz
    song.postParameter(testing::controlAddress(16, 4), 1.0f);  // amplitude
    song.postParameter(testing::controlAddress(16, 5), 90.0f); // starts a quarter into the cycle
    SignalBuffer master(2, kBlockFrames);
    auto renderBlock = [&] {
        master.clear();
        song.render(master);
        song.advanceBeat();
    };
    auto lfoOf = [&](int v) { return song.voice(v).controlPatch.moduleAt(16); };

    song.postNoteOn(60, 100);
    renderBlock();
    EXPECT_NEAR(lfoOf(0)->outputs[0]->sampleAt(0), 0.25, 1e-6);
    for (int b = 0; b < 20; ++b) {
        renderBlock();
    }
    const double advanced = 0.25 + 20.0 * kBlockFrames * 3.0 / 44100.0;
    EXPECT_NEAR(lfoOf(0)->outputs[0]->sampleAt(0), advanced - std::floor(advanced), 1e-4);

    // A second note gets its own voice and its own cycle from the start.
    song.postNoteOn(64, 100);
    renderBlock();
    EXPECT_NEAR(lfoOf(1)->outputs[0]->sampleAt(0), 0.25, 1e-6);
    EXPECT_GT(std::abs(lfoOf(0)->outputs[0]->sampleAt(0) - 0.25f), 0.05f);

    // Releasing and replaying the first key restarts the wave of the voice that takes it.
    song.postNoteOff(60);
    renderBlock();
    song.postNoteOn(60, 100);
    renderBlock();
    EXPECT_EQ(song.voice(0).key, 60);
    EXPECT_NEAR(lfoOf(0)->outputs[0]->sampleAt(0), 0.25, 1e-6);
}

TEST_F(Lfo, InstrumentLfoIsLockedToTheSongPosition) {
    // Raised cosine, four cycles per bar; and a free 1.5 Hz one whose phase is seconds x rate.
    LfoModule& synced = instrumentLfo(0, 0.0f, 1.0f, 0);
    synced.setParameter(2, 5.0f);
    LfoModule& free = instrumentLfo(0, 1.5f, 1.0f, 1);
    LfoModule* late = nullptr;
    auto cosineAt = [](double cycles) { return 0.5 - 0.5 * std::cos(2.0 * kPi * cycles); };
    for (int b = 0; b < 120; ++b) {
        if (b == 60) {
            in.beatPosition = 37.3f; // the song jumps: the waves follow at once
        }
        if (b == 40) {
            late = &instrumentLfo(0, 0.0f, 1.0f, 2); // created mid-song, yet in phase
            late->setParameter(2, 5.0f);
        }
        in.controlPatch.process(kBlockFrames);
        const double beats = in.beatPosition;
        EXPECT_NEAR(synced.outputs[0]->sampleAt(0), cosineAt(beats * 4.0 / 4.0), 1e-4) << b;
        EXPECT_NEAR(free.outputs[0]->sampleAt(0), cosineAt(beats / in.beatsPerSecond * 1.5), 1e-4) << b;
        if (late != nullptr) {
            for (int i = 0; i <= kBlockFrames; i += 32) {
                EXPECT_EQ(late->outputs[0]->sampleAt(i), synced.outputs[0]->sampleAt(i)) << b;
            }
        }
        in.advanceBeat();
    }
}

TEST_F(Lfo, FinePointsOnlyInBlocksWithACornerOrJump) {
    struct Case {
        int waveform;
        float rate;
        float offsetDegrees;
    };
    for (const Case& c :
         {Case{4, 2.0f, 0.0f}, Case{5, 2.0f, 90.0f}, Case{1, 3.0f, 45.0f}, Case{3, 2.5f, 0.0f}}) {
        LfoModule& lfo = voiceLfo(c.waveform, c.rate);
        lfo.setParameter(5, c.offsetDegrees);
        int fineBlocks = 0;
        const int blocks = 345; // two seconds
        for (int b = 0; b < blocks; ++b) {
            lfo.process(kBlockFrames);
            const SignalBuffer& out = *lfo.outputs[0];
            ASSERT_TRUE(out.length == 1 || out.length == 64) << out.length;
            fineBlocks += out.length == 64 ? 1 : 0;
            if (out.length == 1 && (c.waveform == 4 || c.waveform == 5 || c.waveform == 3)) {
                // A coarse block must not hide a jump: it starts and ends on the same level.
                EXPECT_NEAR(out.sampleAt(0), out.controlEnd, 0.1) << c.waveform << " block " << b;
            }
        }
        const int cornersPerCycle = c.waveform == 3 ? 1 : 2;
        const double corners = 2.0 * c.rate * cornersPerCycle;
        EXPECT_GE(fineBlocks, static_cast<int>(corners) - 1) << c.waveform;
        EXPECT_LE(fineBlocks, static_cast<int>(corners) + 2) << c.waveform;
    }
    // A smooth wave at 1 Hz: 32 Hz of control rate, one point per block.
    LfoModule& cosine = voiceLfo(0, 1.0f, 1.0f, 20);
    for (int b = 0; b < 200; ++b) {
        cosine.process(kBlockFrames);
        ASSERT_EQ(cosine.outputs[0]->length, 1);
    }
}

TEST_F(Lfo, AnInputThatChangesOncePerBlockKeepsOnePointPerBlock) {
    Voice& voice = in.voice(0);
    constantInput(voice.controlPatch, &voice, 16, 1.0f); // control rate 0, like velocity
    LfoModule& square = voiceLfo(4, 2.0f, 1.0f, 17);
    square.setParameter(7, 0.0f); // AM depth 0: the input changes nothing but the resolution
    in.voice(0).controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 16, 0, 17, 1), nullptr);
    std::vector<float> signal;
    for (int b = 0; b < 200; ++b) {
        square.process(kBlockFrames);
        ASSERT_EQ(square.outputs[0]->length, 1);
        appendFrames(square, signal);
    }
    EXPECT_EQ(risingCrossings(signal, 0.5).size(), 2u); // 2 Hz for 1.16 s
}

TEST_F(Lfo, ModulationInputs) {
    Voice& voice = in.voice(0);
    ControlRamp& fm = constantInput(voice.controlPatch, &voice, 16, 0.0f);
    ControlRamp& am = constantInput(voice.controlPatch, &voice, 17, 0.0f);
    ControlRamp& pm = constantInput(voice.controlPatch, &voice, 18, 0.0f);
    LfoModule& lfo = voiceLfo(2, 0.0f, 3.0f, 19); // a standing rising saw
    for (int input = 0; input < 3; ++input) {
        voice.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 16 + input, 0, 19, input),
                                             nullptr);
    }
    auto valueWith = [&](float amValue, float amDepth, float pmValue, float pmDepth) {
        am.from = am.to = amValue;
        pm.from = pm.to = pmValue;
        am.process(kBlockFrames);
        pm.process(kBlockFrames);
        lfo.setParameter(7, amDepth);
        lfo.setParameter(8, pmDepth);
        lfo.process(kBlockFrames);
        return lfo.outputs[0]->sampleAt(100);
    };
    fm.process(kBlockFrames);
    // Phase modulation: pmDepth cycles per unit of input 2.
    EXPECT_NEAR(valueWith(0.0f, 0.0f, 1.0f, 0.5f), 3.0 * 0.5, 1e-5);
    EXPECT_NEAR(valueWith(0.0f, 0.0f, 1.0f, 0.25f), 3.0 * 0.25, 1e-5);
    EXPECT_NEAR(valueWith(0.0f, 0.0f, 1.0f, -0.25f), 3.0 * 0.75, 1e-5);
    EXPECT_NEAR(valueWith(0.0f, 0.0f, 2.0f, 0.125f), 3.0 * 0.25, 1e-5);
    // Amplitude modulation: amDepth is the share of the amplitude that input 1 controls.
    EXPECT_NEAR(valueWith(0.0f, 1.0f, 1.0f, 0.5f), 0.0, 1e-6);
    EXPECT_NEAR(valueWith(0.0f, 0.0f, 1.0f, 0.5f), 1.5, 1e-5);
    EXPECT_NEAR(valueWith(0.5f, 0.5f, 1.0f, 0.5f), 1.5 * 0.75, 1e-5);

    // Frequency modulation: 2 Hz plus 3 Hz per unit of an input at 1 runs at 5 Hz.
    lfo.setParameter(3, 2.0f);
    lfo.setParameter(4, 1.0f);
    lfo.setParameter(6, 3.0f);
    lfo.setParameter(8, 0.0f);
    lfo.setParameter(7, 0.0f);
    fm.from = fm.to = 1.0f;
    fm.process(kBlockFrames);
    const std::vector<float> signal = run(lfo, 200);
    EXPECT_NEAR(meanPeriod(risingCrossings(signal, 0.5)), 44100.0 / 5.0, 4.0);
}

TEST_F(Lfo, BackwardRatesAndRunawayModulationStayInTheCycle) {
    // A negative rate runs the saw backwards with the same period, its phase wrapping upwards.
    LfoModule& backwards = voiceLfo(2, -4.0f);
    const std::vector<float> signal = run(backwards, 400);
    for (float v : signal) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
    }
    EXPECT_NEAR(meanPeriod(risingCrossings(signal, 0.5)), 44100.0 / 4.0, 4.0);
    EXPECT_GT(signal[100], signal[200]); // falling between the jumps
    EXPECT_GE(backwards.phase, 0.0f);
    EXPECT_LE(backwards.phase, 6.2831855f);

    // Frequency modulation driving the rate to 1e9 Hz or -1e9 Hz: the phase stays in the cycle.
    Voice& voice = in.voice(0);
    for (const float drive : {1e6f, -1e6f}) {
        ControlRamp& fm = constantInput(voice.controlPatch, &voice, 20, drive);
        LfoModule& runaway = voiceLfo(1, 1.0f, 1.0f, 21);
        runaway.setParameter(6, 1000.0f);
        voice.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 20, 0, 21, 0), nullptr);
        fm.process(kBlockFrames);
        for (int b = 0; b < 50; ++b) {
            runaway.process(kBlockFrames);
            ASSERT_TRUE(runaway.phase >= 0.0f && runaway.phase <= 6.2831855f) << runaway.phase;
            for (float v : testing::framesOf(runaway)) {
                ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
            }
        }
    }
}

TEST_F(Lfo, TinyAndNonFiniteRatesGiveOnePointPerBlock) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int waveform = 0; waveform < 6; ++waveform) {
        for (const float rate : {1e-6f, 2e-5f, 1e-30f, inf, -inf, nan, 1e-38f}) {
            for (const bool instrumentLevel : {false, true}) {
                LfoModule& lfo = instrumentLevel ? instrumentLfo(waveform, 1.0f) : voiceLfo(waveform, 1.0f);
                lfo.rate = rate; // as stored, whatever the setter would have made of it
                for (int b = 0; b < 3; ++b) {
                    lfo.process(kBlockFrames);
                    ASSERT_EQ(lfo.outputs[0]->length, 1) << waveform << " " << rate;
                    for (float v : testing::framesOf(lfo)) {
                        ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << waveform << " " << rate << " " << v;
                    }
                    in.advanceBeat();
                }
            }
        }
    }
    // A tempo that is not finite (the loader requires a positive one) stops synced waves.
    LfoModule& synced = instrumentLfo(0, 1.0f, 1.0f, 5);
    synced.setParameter(2, 7.0f);
    for (const float beatsPerSecond : {inf, nan, 0.0f}) {
        in.beatsPerSecond = beatsPerSecond;
        synced.process(kBlockFrames);
        EXPECT_EQ(synced.outputs[0]->length, 1);
        EXPECT_TRUE(std::isfinite(synced.outputs[0]->controlEnd));
    }
    // A free instrument wave with no tempo has no song time: it outputs 0.
    LfoModule& free = instrumentLfo(1, 2.0f, 1.0f, 6);
    in.beatsPerSecond = 0.0f;
    in.beatPosition = 3.0f;
    free.process(kBlockFrames);
    EXPECT_EQ(free.outputs[0]->sampleAt(0), 0.0f);
}

TEST_F(Lfo, SettingsOutsideTheirRangeAreRejectedYetSafe) {
    const ParameterSpec* waveform = LfoModule::kKind.parameter(1);
    const ParameterSpec* sync = LfoModule::kKind.parameter(2);
    ASSERT_NE(waveform, nullptr);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(waveform->outOfRange, OutOfRange::Reject);
    EXPECT_EQ(sync->outOfRange, OutOfRange::Reject);
    EXPECT_EQ(waveform->maximum, 5.0f);
    EXPECT_EQ(sync->maximum, 19.0f);
    EXPECT_TRUE(waveform->integer && sync->integer);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    LfoModule& lfo = instrumentLfo(0, 3.0f, 2.0f);
    for (const float shape : {-1.0f, 6.0f, 1e9f, -1e30f, nan, 5.9f}) {
        for (const float syncIndex : {-1.0f, 20.0f, 1e9f, -1e30f, nan, 19.5f}) {
            lfo.setParameter(1, shape);
            lfo.setParameter(2, syncIndex);
            EXPECT_GE(lfo.waveform, 0);
            EXPECT_LE(lfo.waveform, 5);
            EXPECT_GE(lfo.syncIndex, 0);
            EXPECT_LE(lfo.syncIndex, 19);
            lfo.process(kBlockFrames);
            for (float v : testing::framesOf(lfo)) {
                ASSERT_TRUE(v >= 0.0f && v <= 2.0f) << shape << " " << syncIndex << " " << v;
            }
            in.advanceBeat();
        }
    }
    // Whole-number settings truncate toward zero.
    lfo.setParameter(1, 3.99f);
    EXPECT_EQ(lfo.waveform, 3);
}

} // namespace
} // namespace tonegraph
