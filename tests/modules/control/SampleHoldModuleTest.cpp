#include "modules/control/SampleHoldModule.h"
#include "modules/control/ControlProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace tonegraph {
namespace {

using testing::appendFrames;
using testing::ControlRamp;
using testing::placeModule;

// A change of level in a signal: the first frame that differs and the new level.
struct Step {
    std::size_t frame;
    float value;
};

// Groups the frames where the signal moves into steps; a step may ramp over a few frames.
std::vector<Step> stepsOf(const std::vector<float>& signal, std::size_t rampFrames) {
    std::vector<Step> steps;
    for (std::size_t i = 1; i < signal.size(); ++i) {
        if (signal[i] != signal[i - 1]) {
            if (steps.empty() || i - steps.back().frame > rampFrames) {
                steps.push_back({i, signal[i]});
            }
        }
    }
    for (Step& step : steps) {
        step.value = signal[std::min(step.frame + rampFrames, signal.size() - 1)];
    }
    return steps;
}

class SampleHold : public ::testing::Test {
protected:
    SampleHold() : instrument(testing::makeInstrument()), in(*instrument) {}

    SampleHoldModule& voiceSampleHold(float rate, float amplitude, int slot = 17) {
        Voice& voice = in.voice(0);
        auto& module =
            placeModule(voice.controlPatch, std::make_unique<SampleHoldModule>(&voice, &in, slot, 2));
        module.setParameter(2, rate);
        module.setParameter(3, amplitude);
        module.start(60, 100);
        return module;
    }

    std::unique_ptr<Instrument> instrument;
    Instrument& in;
};

TEST_F(SampleHold, StepsOncePerCycleAndHoldsBetween) {
    const double period = 44100.0 / 3.0;
    SampleHoldModule& module = voiceSampleHold(3.0f, 2.0f);
    std::vector<float> signal;
    const int blocks = static_cast<int>(10.5 * period / kBlockFrames);
    int fineBlocks = 0;
    for (int b = 0; b < blocks; ++b) {
        module.process(kBlockFrames);
        const SignalBuffer& out = *module.outputs[0];
        if (out.length == 1) {
            EXPECT_EQ(out.sampleAt(0), out.controlEnd) << "a coarse block holds its value, block " << b;
        } else {
            EXPECT_EQ(out.length, 64);
            ++fineBlocks;
        }
        appendFrames(module, signal);
    }
    const std::vector<Step> steps = stepsOf(signal, 4);
    ASSERT_EQ(steps.size(), 10u);
    EXPECT_EQ(fineBlocks, 10);
    for (std::size_t k = 0; k < steps.size(); ++k) {
        // The value taken when the cycle ends appears at the next point, at most four frames later.
        const double due = (static_cast<double>(k) + 1.0) * period;
        EXPECT_GE(static_cast<double>(steps[k].frame), due - 4.0) << k;
        EXPECT_LE(static_cast<double>(steps[k].frame), due + 5.0) << k;
        EXPECT_GE(steps[k].value, 0.0f);
        EXPECT_LT(steps[k].value, 2.0f);
    }
}

TEST_F(SampleHold, FirstValueComesFromTheSeedOfIndexOne) {
    // The generator by hand: index 1 x 65537, three steps to seed, one step to draw; the draw is
    // the low 23 bits as a fraction of 2^23 once mapped from [-1, 1) to [0, 1).
    std::uint32_t state = 65537u;
    for (int i = 0; i < 3; ++i) {
        state = state * 1234567u + 890123u;
    }
    EXPECT_EQ(state, 3458866378u);
    state = state * 1234567u + 890123u;
    const double first = static_cast<double>(state & 0x7FFFFFu) / 8388608.0;

    SampleHoldModule& module = voiceSampleHold(50.0f, 3.0f); // a cycle of 882 frames
    for (int b = 0; b < 4; ++b) {
        module.process(kBlockFrames);
    }
    EXPECT_NEAR(module.outputs[0]->controlEnd, 3.0 * first, 1e-6);
}

TEST_F(SampleHold, RandomValuesSpreadEvenlyOverZeroToOne) {
    SampleHoldModule& module = voiceSampleHold(1000.0f, 1.0f);
    std::vector<float> values;
    float last = -1.0f;
    while (values.size() < 2000) {
        module.process(kBlockFrames);
        const SignalBuffer& out = *module.outputs[0];
        for (int j = 0; j < out.length; ++j) {
            if (out.channel[0][j] != last) {
                last = out.channel[0][j];
                values.push_back(last);
            }
        }
    }
    values.erase(values.begin()); // the initial 0 before the first take
    int bins[10] = {};
    double sum = 0.0;
    double squares = 0.0;
    for (float v : values) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(v, 1.0f);
        ++bins[static_cast<int>(v * 10.0f)];
        sum += v;
        squares += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(values.size());
    const double expected = n / 10.0;
    double chiSquare = 0.0;
    for (int count : bins) {
        chiSquare += (count - expected) * (count - expected) / expected;
    }
    EXPECT_LT(chiSquare, 27.88); // 9 degrees of freedom, p = 0.001
    const double mean = sum / n;
    EXPECT_NEAR(mean, 0.5, 4.0 * std::sqrt(1.0 / 12.0 / n));
    EXPECT_NEAR(squares / n - mean * mean, 1.0 / 12.0, 0.01);
}

TEST_F(SampleHold, TakesTheInputAtTheStartOfTheBlockWhereTheCycleEnds) {
    Voice& voice = in.voice(0);
    auto& input = placeModule(voice.controlPatch, std::make_unique<ControlRamp>(&voice, &in, 16));
    SampleHoldModule& module = voiceSampleHold(7.0f, 1.0f);
    voice.controlPatch.applyBuildCommand(testing::connectCommand(kControlPatch, 16, 0, 17, 0), nullptr);
    std::vector<float> signal;
    for (int b = 0; b < 200; ++b) {
        // Each block the input ramps from b to b + 0.5: only its first frame is a whole number.
        input.from = static_cast<float>(b);
        input.to = static_cast<float>(b) + 0.5f;
        input.process(kBlockFrames);
        module.process(kBlockFrames);
        appendFrames(module, signal);
    }
    const std::vector<Step> steps = stepsOf(signal, 4);
    ASSERT_EQ(steps.size(), 8u); // 7 Hz for 1.16 s
    for (const Step& step : steps) {
        const int block = static_cast<int>(step.frame / kBlockFrames);
        EXPECT_EQ(step.value, std::floor(step.value)) << "taken at the block's first frame";
        EXPECT_TRUE(step.value == static_cast<float>(block) || step.value == static_cast<float>(block - 1))
            << step.value << " at block " << block;
    }
}

TEST_F(SampleHold, HeldValueSurvivesANoteStartAndRateZeroHoldsForEver) {
    SampleHoldModule& module = voiceSampleHold(20.0f, 1.0f); // 2205 frames a cycle
    for (int b = 0; b < 10; ++b) {
        module.process(kBlockFrames);
    }
    const float held = module.outputs[0]->controlEnd;
    ASSERT_GT(held, 0.0f);
    // A new note: the old value stays until a whole cycle from the note start has passed.
    module.start(62, 100);
    std::vector<float> signal;
    for (int b = 0; b < 10; ++b) {
        module.process(kBlockFrames);
        appendFrames(module, signal);
    }
    const std::vector<Step> steps = stepsOf(signal, 4);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(signal[0], held);
    EXPECT_NEAR(static_cast<double>(steps[0].frame), 2205.0, 5.0);

    module.setParameter(2, 0.0f);
    const float now = module.outputs[0]->controlEnd;
    for (int b = 0; b < 500; ++b) {
        module.process(kBlockFrames);
        ASSERT_EQ(module.outputs[0]->length, 1);
        ASSERT_EQ(module.outputs[0]->sampleAt(100), now);
    }
}

TEST_F(SampleHold, InstrumentLevelStepsOncePerBarOfTheSong) {
    auto& module = placeModule(in.controlPatch, std::make_unique<SampleHoldModule>(nullptr, &in, 3, 2));
    module.setParameter(1, 7.0f); // one cycle per four beats
    module.setParameter(3, 1.0f);
    std::vector<float> signal;
    std::vector<float> beatAtBlock;
    const int blocks = 5 * 180 + 90; // 5.5 bars of 1.0435 s
    for (int b = 0; b < blocks; ++b) {
        beatAtBlock.push_back(in.beatPosition);
        in.controlPatch.process(kBlockFrames);
        appendFrames(module, signal);
        in.advanceBeat();
    }
    beatAtBlock.push_back(in.beatPosition);
    const std::vector<Step> steps = stepsOf(signal, 4);
    ASSERT_EQ(steps.size(), 5u);
    for (std::size_t k = 0; k < steps.size(); ++k) {
        // The bar line lies within the block of the step or the one before it.
        const std::size_t block = steps[k].frame / kBlockFrames;
        const float barLine = 4.0f * static_cast<float>(k + 1);
        EXPECT_LE(beatAtBlock[block - 1], barLine) << k;
        EXPECT_GE(beatAtBlock[block + 1], barLine) << k;
    }
}

TEST_F(SampleHold, SettingsOutsideTheirRangeAreSafe) {
    SampleHoldModule& module = voiceSampleHold(5.0f, 1.0f);
    const float inf = std::numeric_limits<float>::infinity();
    for (const float syncIndex : {-3.0f, 20.0f, 1e12f, std::numeric_limits<float>::quiet_NaN()}) {
        module.setParameter(1, syncIndex);
        EXPECT_GE(module.syncIndex, 0);
        EXPECT_LE(module.syncIndex, 19);
        module.process(kBlockFrames);
    }
    module.setParameter(1, 0.0f);
    for (const float rate : {inf, -inf, 1e-30f}) {
        module.rate = rate;
        module.process(kBlockFrames);
        EXPECT_EQ(module.outputs[0]->length, 1) << rate;
        EXPECT_TRUE(std::isfinite(module.outputs[0]->controlEnd));
    }
    // Backwards: a negative rate still takes one value per cycle.
    module.rate = -20.0f;
    std::vector<float> signal;
    for (int b = 0; b < 100; ++b) {
        module.process(kBlockFrames);
        appendFrames(module, signal);
    }
    EXPECT_NEAR(static_cast<double>(stepsOf(signal, 4).size()), 100.0 * kBlockFrames / 2205.0, 1.0);
}

} // namespace
} // namespace tonegraph
