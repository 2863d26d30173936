#include "modules/control/ControlCurveModule.h"

#include "modules/control/ControlSignal.h"

#include <cmath>

namespace tonegraph {

namespace {
// A curve of 0 or below, or of 1 or above, would put a zero denominator inside 0..1 (k >= 0 or
// k > 1): the setting is clamped to just inside (0, 1), where k < 0 and the curve stays finite.
constexpr ParameterSpec kCurveParameters[] = {
    {1, "curve", 0.001f, 0.999f, false, OutOfRange::Clamp, false, "", 0.5f, true,
     "the output at input 0.5 (and -0.5 at -0.5): 0.5 is the straight line, lower values bend the "
     "curve towards 0, higher ones towards 1"},
};
constexpr const char* kInputNames[] = {"in"};
constexpr const char* kOutputNames[] = {"out"};
} // namespace

const ModuleKindInfo ControlCurveModule::kKind{
    "ControlCurveModule",
    1,
    1,
    0,
    kCurveParameters,
    nullptr,
    "curve",
    "bends a control signal with an odd rational curve through 0 and +-1; inputs beyond +-1 "
    "are clipped to +-1",
    kInputNames,
    kOutputNames};

ControlCurveModule::ControlCurveModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, 0) {}

void ControlCurveModule::setParameter(int index, float value) {
    if (index == 1) {
        curve = value;
    }
}

float ControlCurveModule::shape(float x, float k) noexcept {
    if (x >= 1.0f) {
        return 1.0f;
    }
    if (x <= -1.0f) {
        return -1.0f;
    }
    if (x >= 0.0f) {
        return x / (x + k * (x - 1.0f));
    }
    if (x < 0.0f) {
        const float a = -x;
        return -(a / (a + k * (a - 1.0f)));
    }
    return 0.0f; // NaN input
}

void ControlCurveModule::process(int frames) noexcept {
    if (outputs[0] == nullptr) {
        return;
    }
    // The bend adds harmonics: twice the input's rate.
    prepareControlOutput(1, 1, frames);
    const SignalBuffer* input = inputBuffer(0);
    if (input == nullptr) {
        return;
    }
    // The clamp also covers the initial 0, which no song has to override.
    const float k = 1.0f - 1.0f / clampParameter(kCurveParameters[0], curve);
    SignalBuffer& out = *outputs[0];
    const int step = out.controlStep;
    for (int j = 0; j < out.length; ++j) {
        out.channel[0][j] = shape(input->sampleAt(j * step), k);
    }
    out.controlEnd = shape(input->controlEnd, k);
}

} // namespace tonegraph
