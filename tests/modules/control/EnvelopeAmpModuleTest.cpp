#include "modules/control/EnvelopeAmpModule.h"
#include "EnvelopeShapes.h"
#include "engine/TestModules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tonegraph {
namespace {

using testing::connectCommand;
using testing::EnvelopeShape;
using testing::EnvelopeTimes;
using testing::kEnvelopeShapes;
using testing::placeModule;
using testing::RecordingModule;

constexpr double kRate = 44100.0;
constexpr double kEndLevel = 0.000251188643150958; // 10^(-72/20)

// A constant 1 (slot 0) through an envelope amplifier, the output of voice 0's audio patch.
class EnvelopeAmp : public ::testing::Test {
protected:
    EnvelopeAmp() : instrument(testing::makeInstrument()), voice(instrument->voice(0)) {
        source =
            &placeModule(voice.audioPatch, std::make_unique<RecordingModule>(&voice, instrument.get(), 0, 0));
        source->value = 1.0f;
        amp = &placeModule(voice.audioPatch, std::make_unique<EnvelopeAmpModule>(&voice, instrument.get(),
                                                                                 kVoiceOutputSlot, 2));
        connect();
    }

    void connect() {
        ASSERT_TRUE(voice.audioPatch.applyBuildCommand(connectCommand(0, 0, 0, 32, 0), nullptr));
    }

    void configure(const EnvelopeShape& shape, const EnvelopeTimes& times) {
        const float values[15] = {static_cast<float>(shape.curveMode),
                                  static_cast<float>(shape.releaseMode),
                                  0.0f,
                                  0.0f,
                                  static_cast<float>(times.attack),
                                  static_cast<float>(times.decay),
                                  static_cast<float>(20.0 * std::log10(times.sustain)),
                                  static_cast<float>(times.release),
                                  0.0f,
                                  static_cast<float>(times.hold),
                                  shape.curve,
                                  shape.curve,
                                  shape.curve,
                                  static_cast<float>(times.delay),
                                  0.0f};
        for (int index = 1; index <= 15; ++index) {
            amp->setParameter(index, values[index - 1]);
        }
    }

    const SignalBuffer& block() {
        voice.audioPatch.process(kBlockFrames);
        return *amp->outputs[0];
    }

    std::unique_ptr<Instrument> instrument;
    Voice& voice;
    RecordingModule* source = nullptr;
    EnvelopeAmpModule* amp = nullptr;
};

TEST_F(EnvelopeAmp, ShapesItsInputAlongTheEnvelope) {
    EnvelopeTimes times;
    const int releaseBlock = 104;
    const double releaseAt = releaseBlock * kBlockFrames / kRate;
    for (const EnvelopeShape& shape : kEnvelopeShapes) {
        configure(shape, times);
        voice.audioPatch.startAll(60, 100);
        double worst = 0.0;
        for (int b = 0; b < 200; ++b) {
            if (b == releaseBlock) {
                voice.audioPatch.releaseAll();
            }
            const SignalBuffer& out = block();
            for (int i = 0; i < kBlockFrames; ++i) {
                ASSERT_EQ(out.channel[1][i], out.channel[0][i]);
                const double t = (b * kBlockFrames + i) / kRate;
                double expected = testing::envelopeLevel(shape, times, t, releaseAt);
                if (shape.releaseMode == 2 && b == releaseBlock) {
                    // A cut is a jump, and the gain ramps over the block from the sustain to 0.
                    expected = times.sustain * (1.0 - i / 256.0);
                }
                worst = std::max(worst, std::abs(out.channel[0][i] - expected));
            }
        }
        // The gain ramps between points 4 frames apart around the corners: within two frames'
        // worth of the steepest slope (the attack's start).
        const double steepest = shape.curveMode != 0 ? 10.0 : 69.1;
        EXPECT_LT(worst, steepest * 2.0 / kRate) << shape.name;
    }
}

TEST_F(EnvelopeAmp, SustainSlopeIsInDecibelsPerSecond) {
    struct Case {
        float slope;
        double perSecond; // level factor, 6 dB per doubling
    };
    const Case cases[] = {{1.0f, std::pow(2.0, 1.0 / 6.0)}, {6.0f, 2.0}, {-6.0f, 0.5}, {-12.0f, 0.25}};
    for (const Case& c : cases) {
        EnvelopeTimes times;
        times.delay = times.attack = times.hold = times.decay = 0.0;
        times.sustain = 0.25;
        configure(kEnvelopeShapes[0], times);
        amp->setParameter(9, c.slope);
        voice.audioPatch.startAll(60, 100);
        const int blocks = 2 * 44100 / kBlockFrames;
        for (int b = 0; b < blocks; ++b) {
            block();
        }
        const double seconds = blocks * kBlockFrames / kRate;
        EXPECT_NEAR(amp->outputs[0]->channel[0][255], 0.25 * std::pow(c.perSecond, seconds), 1e-4) << c.slope;
    }
}

TEST_F(EnvelopeAmp, StaysActiveUntilItsReleaseFallsBelowMinus72Db) {
    // Attack 0, decay 0, sustain 0 dB, release 0.5 s reaching 0 (curve 0: k = 0.001, the level
    // falls as 1 - (1 - 0.999^(d / 0.5)) / 0.001, nearly straight).
    amp->setParameter(2, 1.0f);
    amp->setParameter(7, 0.0f);
    amp->setParameter(8, 0.5f);
    block();
    EXPECT_FALSE(voice.audioPatch.active); // never started, although its input sounds

    voice.audioPatch.startAll(60, 100);
    EXPECT_TRUE(voice.audioPatch.active);
    const SignalBuffer& first = block();
    for (int i = 0; i < kBlockFrames; ++i) {
        ASSERT_NEAR(first.channel[0][i], i / 256.0, 1e-6) << i; // one ramp from 0 to the level 1
    }
    for (int b = 0; b < 10; ++b) {
        block();
    }
    voice.audioPatch.releaseAll();
    const double endTime = 0.5 * std::log(1.0 - 0.001 * (1.0 - kEndLevel)) / std::log(0.999);
    const int lastActiveBlock = static_cast<int>(endTime * kRate / kBlockFrames); // 86
    for (int b = 1; b <= lastActiveBlock; ++b) {
        block();
        ASSERT_TRUE(voice.audioPatch.active) << b;
    }
    EXPECT_GT(amp->outputs[0]->channel[0][255], kEndLevel);
    block();
    EXPECT_FALSE(voice.audioPatch.active);
    EXPECT_LT(amp->outputs[0]->channel[0][255], kEndLevel);

    // A held note stays active even when its sustain lies below -72 dB.
    amp->setParameter(7, -100.0f);
    voice.audioPatch.startAll(60, 100);
    for (int b = 0; b < 100; ++b) {
        block();
        ASSERT_TRUE(voice.audioPatch.active) << b;
    }
    voice.audioPatch.releaseAll();
    block();
    EXPECT_FALSE(voice.audioPatch.active);
}

TEST_F(EnvelopeAmp, WithoutInputItIsSilentAndItsTimeStands) {
    configure(kEnvelopeShapes[0], EnvelopeTimes{});
    voice.audioPatch.startAll(60, 100);
    block();
    const float time = amp->generator.time;
    amp->inputs[0] = {};
    amp->outputs[0]->channel[0][7] = 1.0f;
    block();
    EXPECT_EQ(amp->outputs[0]->channel[0][7], 0.0f);
    EXPECT_EQ(amp->generator.time, time);
    EXPECT_FALSE(voice.audioPatch.active);
    EXPECT_TRUE(amp->mayEnd());
}

TEST_F(EnvelopeAmp, ValuesOutsideTheirRangesStayFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int index = 1; index <= 15; ++index) {
        for (float value : {nan, inf, -inf, -5.0f, 1e30f}) {
            configure(kEnvelopeShapes[1], EnvelopeTimes{});
            amp->setParameter(index, value);
            voice.audioPatch.startAll(60, 100);
            for (int b = 0; b < 400; ++b) {
                if (b == 100) {
                    voice.audioPatch.releaseAll();
                }
                const SignalBuffer& out = block();
                for (int i = 0; i < kBlockFrames; ++i) {
                    // A rising sustain stops at +100 dB.
                    ASSERT_TRUE(std::abs(out.channel[0][i]) <= 100100.0f)
                        << "parameter " << index << " = " << value << " block " << b;
                }
            }
        }
    }
}

// A voice of an instrument built by events: analog oscillator (slot 0) -> envelope amplifier
// (slot 1) -> four-input gain (slot 32), summed into the instrument's chain.
std::unique_ptr<Instrument> analogVoiceInstrument(const std::vector<std::pair<int, float>>& ampSettings) {
    auto instrument = testing::makeInstrument();
    auto create = [&](int patchKind, int type, int slot) {
        EditCommand c;
        c.patchKind = patchKind;
        c.op = kCreateModule;
        c.moduleType = type;
        c.sourceModule = slot;
        instrument->postEdit(c);
    };
    create(kVoiceAudioPatch, 0, 0);
    create(kVoiceAudioPatch, 2, 1);
    create(kVoiceAudioPatch, 3, 32);
    instrument->postEdit(connectCommand(kVoiceAudioPatch, 0, 0, 1, 0));
    instrument->postEdit(connectCommand(kVoiceAudioPatch, 1, 0, 32, 0));
    create(kInstrumentAudioPatch, 4, 0);
    create(kInstrumentAudioPatch, 5, 29);
    instrument->postEdit(connectCommand(kInstrumentAudioPatch, 0, 0, 29, 0));
    for (const auto& [index, value] : ampSettings) {
        instrument->postParameter(1000 + index * 10, value);
    }
    instrument->processEvents(0);
    instrument->broadcastFinishBuild();
    EXPECT_EQ(instrument->diagnostics.ignoredEvents, 0);
    return instrument;
}

TEST(EnvelopeAmpVoice, TheVoiceEndsOnceItsReleaseAndThenItsOutputAreBelowMinus72Db) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> settings;
        double endSeconds; // after the note-off
    };
    const Case cases[] = {
        // Endless release, curve 1: the level falls by 60 dB per release time, so -72 dB comes at
        // 1.2 release times.
        {"endless", {{2, 0.0f}, {7, 0.0f}, {8, 0.5f}, {13, 1.0f}}, 0.6},
        // Straight fall to zero over 0.5 s (curve 0): -72 dB just before its end.
        {"to zero",
         {{2, 1.0f}, {7, 0.0f}, {8, 0.5f}},
         0.5 * std::log(1.0 - 0.001 * (1.0 - kEndLevel)) / std::log(0.999)},
        // A sustain already below -72 dB ends as soon as the release begins.
        {"quiet sustain", {{2, 0.0f}, {7, -80.0f}, {8, 0.5f}, {13, 1.0f}}, 0.0},
    };
    for (const Case& c : cases) {
        auto instrument = analogVoiceInstrument(c.settings);
        SignalBuffer master(2, kBlockFrames);
        const Voice& voice = instrument->voice(0);
        instrument->postNoteOn(69, 127);
        for (int b = 0; b < 50; ++b) {
            instrument->render(master);
        }
        EXPECT_TRUE(voice.isBusy()) << c.name;
        instrument->postNoteOff(69);
        const int expectedBlocks = static_cast<int>(c.endSeconds * kRate / kBlockFrames) + 1;
        int blocks = 0;
        while (voice.patchActive && blocks < 1000) {
            master.clear();
            instrument->render(master);
            ++blocks;
        }
        EXPECT_EQ(blocks, expectedBlocks) << c.name;
        // The voice itself runs on until a whole block of its output stays at or below -72 dB:
        // the sawtooth's overshoot and the DC blocker's settling keep it above for a few blocks.
        auto lastBlockPeak = [&] {
            double peak = 0.0;
            for (int i = 0; i < kBlockFrames; ++i) {
                peak = std::max(peak, std::abs(static_cast<double>(master.channel[0][i])));
            }
            return peak;
        };
        int after = 0;
        while (voice.isBusy() && after < 1000) {
            EXPECT_GT(lastBlockPeak(), kEndLevel) << c.name << " block " << after;
            master.clear();
            instrument->render(master);
            ++after;
        }
        EXPECT_LE(lastBlockPeak(), kEndLevel) << c.name;
        EXPECT_LT(after * kBlockFrames / kRate, 0.15) << c.name;
        // With no voice left the instrument falls silent within a few blocks.
        for (int b = 0; b < 20 && instrument->sounding; ++b) {
            instrument->render(master);
        }
        EXPECT_FALSE(instrument->sounding) << c.name;
    }
}

} // namespace
} // namespace tonegraph
