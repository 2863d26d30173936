#include "modules/control/EnvelopeModule.h"
#include "EnvelopeShapes.h"
#include "engine/TestModules.h"
#include "modules/oscillators/AnalogOscillator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tonegraph {
namespace {

using testing::EnvelopeShape;
using testing::EnvelopeTimes;
using testing::kEnvelopeShapes;
using testing::placeModule;

constexpr double kRate = 44100.0;

// An envelope module in slot 16 of voice 0's control patch.
class EnvelopeControl : public ::testing::Test {
protected:
    EnvelopeControl() : instrument(testing::makeInstrument()), voice(instrument->voice(0)) {
        envelope = &placeModule(voice.controlPatch,
                                std::make_unique<EnvelopeModule>(&voice, instrument.get(), 16, 1));
    }

    void configure(const EnvelopeShape& shape, const EnvelopeTimes& times) {
        const float values[15] = {static_cast<float>(shape.curveMode),
                                  static_cast<float>(shape.releaseMode),
                                  0.0f,
                                  0.0f,
                                  static_cast<float>(times.attack),
                                  static_cast<float>(times.decay),
                                  static_cast<float>(times.sustain),
                                  static_cast<float>(times.release),
                                  0.0f,
                                  static_cast<float>(times.hold),
                                  shape.curve,
                                  shape.curve,
                                  shape.curve,
                                  static_cast<float>(times.delay),
                                  0.0f};
        for (int index = 1; index <= 15; ++index) {
            envelope->setParameter(index, values[index - 1]);
        }
    }

    const SignalBuffer& block() {
        voice.controlPatch.process(kBlockFrames);
        return *envelope->outputs[0];
    }

    std::unique_ptr<Instrument> instrument;
    Voice& voice;
    EnvelopeModule* envelope = nullptr;
};

TEST_F(EnvelopeControl, FollowsItsSegmentsInTimeAndLevel) {
    const EnvelopeTimes times;
    const int releaseBlock = 104; // 0.604 s: well into the sustain
    const double releaseAt = releaseBlock * kBlockFrames / kRate;
    for (const EnvelopeShape& shape : kEnvelopeShapes) {
        configure(shape, times);
        voice.controlPatch.startAll(60, 100);
        double worst = 0.0;
        for (int b = 0; b < 200; ++b) {
            if (b == releaseBlock) {
                voice.controlPatch.releaseAll();
            }
            const SignalBuffer& out = block();
            for (int i = 0; i < kBlockFrames; ++i) {
                const double t = (b * kBlockFrames + i) / kRate;
                const double expected = testing::envelopeLevel(shape, times, t, releaseAt);
                worst = std::max(worst, std::abs(out.sampleAt(i) - expected));
            }
        }
        // Breakpoints 4 frames apart cut the corners between segments: the error stays within two
        // frames' worth of the steepest slope, the attack's start (10 per second when straight,
        // ln(1000) / 0.1 s / 0.999 = 69 per second when bent).
        const double steepest = shape.curveMode != 0 ? 10.0 : 69.1;
        EXPECT_LT(worst, steepest * 2.0 / kRate) << shape.name;
    }
}

TEST_F(EnvelopeControl, SamplesAsFinelyAsItsSegmentNeeds) {
    const EnvelopeTimes times;
    configure(kEnvelopeShapes[0], times);
    voice.controlPatch.startAll(60, 100);
    struct Expected {
        int block;
        float rate;
        int step;
    };
    // Blocks last 5.8 ms. Block 0 lies in the 0.02 s delay, block 3 holds its end (a stage
    // change), block 5 lies inside the 0.1 s attack, block 29 holds the start of the decay at
    // 0.17 s, block 35 lies inside the 0.2 s decay and block 80 in the sustain.
    const Expected expected[] = {{0, 50.0f, 256},  {3, 5000.0f, 4}, {5, 1000.0f, 4},
                                 {29, 5000.0f, 4}, {35, 500.0f, 4}, {80, 50.0f, 256}};
    int b = 0;
    for (const Expected& e : expected) {
        while (b < e.block) {
            block();
            ++b;
        }
        const SignalBuffer& out = block();
        ++b;
        EXPECT_FLOAT_EQ(envelope->controlRate, e.rate) << e.block;
        EXPECT_EQ(out.controlStep, e.step) << e.block;
        EXPECT_EQ(out.length, kBlockFrames / e.step) << e.block;
    }
    EXPECT_EQ(block().channel[0][0], 0.5f); // the sustain level, one point per block
    // A new note clears the output and starts again from silence.
    voice.controlPatch.startAll(60, 100);
    EXPECT_EQ(envelope->outputs[0]->channel[0][0], 0.0f);
    EXPECT_EQ(block().sampleAt(0), 0.0f);
}

TEST_F(EnvelopeControl, SustainSlopeIsALevelFactorPerSecond) {
    // Value v multiplies the level by v + 1 per second at 6.02 dB per doubling: 20 log10(2) dB a
    // second with v = 1, which the envelope applies at 6 dB per doubling.
    struct Case {
        float value;
        double perSecond;
    };
    const Case cases[] = {{1.0f, std::pow(2.0, 20.0 * std::log10(2.0) / 6.0)},
                          {-0.5f, std::pow(2.0, 20.0 * std::log10(0.5) / 6.0)},
                          {0.0f, 1.0}};
    for (const Case& c : cases) {
        EnvelopeTimes times;
        times.delay = times.attack = times.hold = times.decay = 0.0;
        times.sustain = 0.25;
        configure(kEnvelopeShapes[0], times);
        envelope->setParameter(9, c.value);
        voice.controlPatch.startAll(60, 100);
        const int blocks = 2 * 44100 / kBlockFrames; // 344 blocks, 1.9969 s
        for (int b = 0; b < blocks; ++b) {
            block();
        }
        const double seconds = blocks * kBlockFrames / kRate;
        EXPECT_NEAR(envelope->outputs[0]->controlEnd, 0.25 * std::pow(c.perSecond, seconds), 1e-4) << c.value;
    }
}

TEST_F(EnvelopeControl, ValuesOutsideTheirRangesStayFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int index = 1; index <= 15; ++index) {
        for (float value : {nan, inf, -inf, -1.0f, -5.0f, 1e30f}) {
            configure(kEnvelopeShapes[1], EnvelopeTimes{});
            envelope->setParameter(index, value);
            voice.controlPatch.startAll(60, 100);
            for (int b = 0; b < 400; ++b) {
                if (b == 100) {
                    voice.controlPatch.releaseAll();
                }
                const SignalBuffer& out = block();
                for (int i = 0; i <= kBlockFrames; ++i) {
                    ASSERT_TRUE(std::abs(out.sampleAt(i)) <= 100000.0f)
                        << "parameter " << index << " = " << value << " block " << b;
                }
            }
        }
    }
}

TEST(EnvelopeRoute, DrivesAnOscillatorsPitchThroughAnInstrument) {
    // Envelope (voice control slot 16) -> pitch of a sine oscillator (voice audio slot 0), 12
    // semitones per unit, built and played through the instrument's events.
    auto instrument = testing::makeInstrument();
    auto create = [&](int patchKind, int type, int slot) {
        EditCommand c;
        c.patchKind = patchKind;
        c.op = kCreateModule;
        c.moduleType = type;
        c.sourceModule = slot;
        instrument->postEdit(c);
    };
    create(kControlPatch, 1, 16);
    create(kVoiceAudioPatch, 0, 0);
    create(kVoiceAudioPatch, 3, 32);
    instrument->postEdit(testing::connectCommand(kVoiceAudioPatch, 0, 0, 32, 0));
    create(kInstrumentAudioPatch, 4, 0);
    create(kInstrumentAudioPatch, 5, 29);
    instrument->postEdit(testing::connectCommand(kInstrumentAudioPatch, 0, 0, 29, 0));
    instrument->postParameter(10, 3.0f);      // noisy sine, no noise
    instrument->postParameter(2016050, 0.5f); // attack 0.5 s
    instrument->postParameter(2016010, 1.0f); // rational curves
    instrument->postParameter(2016110, 0.5f); // straight attack
    instrument->postParameter(2016070, 1.0f); // sustain at the peak
    instrument->postParameter(2016020, 2.0f); // release cuts
    instrument->postRoute({1, 1, 2016000, 0, 12.0f});
    instrument->processEvents(0);
    instrument->broadcastFinishBuild();
    ASSERT_EQ(instrument->diagnostics.ignoredEvents, 0);

    SignalBuffer master(2, kBlockFrames);
    std::vector<float> out;
    instrument->postNoteOn(57, 127);
    for (int b = 0; b < 300; ++b) {
        master.clear();
        instrument->render(master);
        out.insert(out.end(), master.channel[0], master.channel[0] + kBlockFrames);
    }
    // The pitch rises by an octave over the straight attack, from 220 Hz to 440 Hz.
    std::vector<double> crossings;
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i - 1] < 0.0f && out[i] >= 0.0f) {
            crossings.push_back(static_cast<double>(i - 1) + out[i - 1] / (out[i - 1] - out[i]));
        }
    }
    ASSERT_GT(crossings.size(), 200u);
    // Frequency from the period that ends at the first crossing after a time, and the expected
    // one at the middle of that period: 220 Hz x 2^(level), the level rising to 1 in 0.5 s.
    auto check = [&](double seconds) {
        for (std::size_t k = 1; k < crossings.size(); ++k) {
            if (crossings[k] / kRate >= seconds) {
                const double middle = 0.5 * (crossings[k] + crossings[k - 1]) / kRate;
                const double expected = 220.0 * std::pow(2.0, std::min(middle / 0.5, 1.0));
                EXPECT_NEAR(kRate / (crossings[k] - crossings[k - 1]), expected, 0.002 * expected) << seconds;
                return;
            }
        }
        ADD_FAILURE() << "no crossing after " << seconds;
    };
    for (double seconds : {0.01, 0.1, 0.25, 0.4, 0.6, 1.0, 1.7}) {
        check(seconds);
    }
}

} // namespace
} // namespace tonegraph
