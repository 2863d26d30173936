/*
 * Rebuilds each stereo frame from its mid (the mean) and its side (right minus left) scaled by a
 * width gain. The gain ramps across the modulation grid's sub-blocks towards width plus
 * modulation, held to 0..1. After start, jump sets the ramp straight to the value at sample 0.
 */
#include "modules/audio/StereoWidthModule.h"

namespace tonegraph {

namespace {
constexpr ParameterSpec kWidthParameters[] = {
    {.index = 1,
     .name = "width",
     .minimum = -10.0f,
     .maximum = 10.0f,
     .integer = false,
     .defaultValue = 0.5f,
     .summary = "Side signal (right minus left) against the mid: 0 mono, 0.5 unchanged, 1 side doubled; "
                "the modulated value is held to 0..1."},
};
constexpr RouteTargetSpec kWidthRoutes[] = {
    {1, "width", 1, "", "Widens or narrows the image; 0.5 is the step from unchanged to mono or to doubled."},
};
constexpr const char* const kWidthInputs[] = {"in"};
constexpr const char* const kWidthOutputs[] = {"out"};
} // namespace

const ModuleKindInfo StereoWidthModule::kKind{
    .name = "StereoWidthModule",
    .inputCount = 1,
    .outputCount = 1,
    .paramStateCount = 1,
    .parameters = kWidthParameters,
    .key = "stereoWidth",
    .summary = "Narrows or widens the stereo image by scaling the side signal against the mid signal.",
    .inputNames = kWidthInputs,
    .outputNames = kWidthOutputs,
    .routeTargets = kWidthRoutes,
};

StereoWidthModule::StereoWidthModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, 1) {}

void StereoWidthModule::setParameter(int index, float value) {
    if (index == 1) {
        noteParameterChange(0, value, width);
        width = value;
    }
}

void StereoWidthModule::start(int key, int velocity) {
    Module::start(key, velocity);
    jump = true;
}

void StereoWidthModule::process(int frames) noexcept {
    advanceAllSmoothing(frames);
    SignalBuffer* out = outputs[0];
    // Without an output buffer the block is skipped, but smoothing has already advanced.
    if (out == nullptr) {
        return;
    }
    const SignalBuffer* in = inputBuffer(0);
    if (in == nullptr) {
        out->clear();
        return;
    }
    // Width 0.5 plus modulation 0.7 gives 1.2, held to 1.
    auto widthAt = [this](int t) { return unitRange(modulationAt(0, t, true) + width); };
    if (jump) {
        widthGain.value = widthAt(0);
    }
    // Both channels are read before either is written: the output may share the input's buffer.
    const float* sourceLeft = in->channel[0];
    const float* sourceRight = in->channel[1];
    float* left = out->channel[0];
    float* right = out->channel[1];
    // With gain 0.5, l = 0.2 and r = 0.6 give mid 0.4 and side 0.2, so left 0.2 and right 0.6 come
    // out unchanged; gain 0 gives 0.4 on both.
    rampOverSubBlocks(widthGain, finestModulationGrid(frames), widthAt, [=](int i, float gain) {
        const float l = sourceLeft[i];
        const float r = sourceRight[i];
        const float mid = (r + l) * 0.5f;
        const float side = (r - l) * gain;
        left[i] = mid - side;
        right[i] = mid + side;
    });
    // Later blocks ramp on from where this one ended.
    jump = false;
}

} // namespace tonegraph
