// Test scaffolding for the level and stereo modules: a constant stereo source, an instrument
// audio patch to place modules into, a routable control ramp, and the side-gain curve of the
// centre law written independently as the parabola through (0, 0), (1/2, c) and (1, 1).
#pragma once

#include "engine/TestModules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tonegraph::testing {

// Writes a constant to each channel of its output.
class StereoSource : public Module {
public:
    StereoSource(Instrument* i, int slot, float leftValue, float rightValue)
        : Module(nullptr, i, slot, 100, 1, 0, 0), left(leftValue), right(rightValue) {}
    void process(int frames) noexcept override {
        for (int n = 0; n < frames; ++n) {
            outputs[0]->channel[0][n] = left;
            outputs[0]->channel[1][n] = right;
        }
    }
    float left;
    float right;
};

// Gain of one side at weight x for centre gain c: the Lagrange parabola through (0, 0), (1/2, c)
// and (1, 1), limited to [0, 1].
inline double parabolaSideGain(double x, double c) {
    x = std::clamp(x, 0.0, 1.0);
    const double g = c * 4.0 * x * (1.0 - x) + x * (2.0 * x - 1.0);
    return std::clamp(g, 0.0, 1.0);
}

inline double centreGainOf(double centreDb) {
    return std::pow(10.0, centreDb / 20.0);
}

// An instrument whose audio patch holds the module under test in the output slot, fed by
// stereo sources, with a control ramp that can drive the module's parameters.
class StereoPatch : public ::testing::Test {
protected:
    static constexpr int kOut = kInstrumentOutputSlot;

    StereoPatch() : instrument(makeInstrument()), in(*instrument) {}

    StereoSource& source(int slot, float left, float right) {
        return placeModule(in.audioPatch, std::make_unique<StereoSource>(&in, slot, left, right));
    }
    template <typename Kind> Kind& placeOutput() {
        return placeModule(in.audioPatch, std::make_unique<Kind>(nullptr, &in, kOut, 0));
    }
    void connect(int from, int to, int input, int output = 0) {
        ASSERT_TRUE(in.audioPatch.applyBuildCommand(connectCommand(1, from, output, to, input), nullptr));
    }
    // A control ramp from `from` to `to` over every block, with breakpoints every `step` frames
    // (1, 4 or a block), routed at amount 1 to parameter `param` of the output module.
    void routeRamp(float from, float to, int step, int param = 1) {
        auto& ramp = placeModule(in.controlPatch, std::make_unique<ControlRamp>(nullptr, &in, 0));
        ramp.from = from;
        ramp.to = to;
        ramp.controlRate = step == kBlockFrames ? 0.0f : kSampleRate / static_cast<float>(step);
        in.controlPatch.process(kBlockFrames);
        ASSERT_EQ(ramp.outputs[0]->controlStep, step);
        ASSERT_TRUE(applyRouteCommand({1, kOut * 1000 + param, 2000000, 0, 1.0f},
                                      *in.audioPatch.moduleAt(kOut), in.controlPatch));
    }
    void render() {
        in.controlPatch.process(kBlockFrames);
        in.audioPatch.process(kBlockFrames);
    }
    const SignalBuffer& output(int index = 0) { return *in.audioPatch.moduleAt(kOut)->outputs[index]; }

    std::unique_ptr<Instrument> instrument;
    Instrument& in;
};

} // namespace tonegraph::testing
