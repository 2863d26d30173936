/*
 * Sums two control inputs into one output, each scaled by its weight. After prepareControlOutput
 * readies the output, each connected input is added at every output sample, reading the input at
 * the output's control step. The end value controlEnd is summed the same way.
 */
#include "modules/control/ControlMixModule.h"

#include "modules/control/ControlSignal.h"

namespace tonegraph {

namespace {
constexpr ParameterSpec kMixParameters[] = {
    {1, "weightA", -10000.0f, 10000.0f, false, OutOfRange::Reject, false, "", 1.0f, true,
     "factor of input a in the sum"},
    {2, "weightB", -10000.0f, 10000.0f, false, OutOfRange::Reject, false, "", 1.0f, true,
     "factor of input b in the sum"},
};
constexpr const char* kInputNames[] = {"a", "b"};
constexpr const char* kOutputNames[] = {"out"};
} // namespace

const ModuleKindInfo ControlMixModule::kKind{
    "ControlMixModule",
    2,
    1,
    0,
    kMixParameters,
    nullptr,
    "mix",
    "the weighted sum weightA x a + weightB x b of two control signals; an unconnected input "
    "adds nothing",
    kInputNames,
    kOutputNames};

ControlMixModule::ControlMixModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 2, 0) {}

void ControlMixModule::setParameter(int index, float value) {
    if (index == 1) {
        // Index 1 sets weight0 for input a, and index 2 sets weight1 for input b; other indexes
        // are ignored.
        weight0 = finiteSetting(value);
    } else if (index == 2) {
        weight1 = finiteSetting(value);
    }
}

void ControlMixModule::process(int frames) noexcept {
    if (outputs[0] == nullptr) {
        return;
    }
    prepareControlOutput(2, 0, frames);
    SignalBuffer& out = *outputs[0];
    const int step = out.controlStep;
    for (int i = 0; i < 2; ++i) {
        const SignalBuffer* input = inputBuffer(i);
        // An unconnected input adds nothing; if neither input is connected, the output keeps what
        // prepareControlOutput left in it.
        if (input == nullptr) {
            continue;
        }
        const float weight = i == 0 ? weight0 : weight1;
        // Output sample j reads the input at position j x step: with step 2, that is positions 0,
        // 2, 4 and so on.
        for (int j = 0; j < out.length; ++j) {
            out.channel[0][j] = finiteOrZero(out.channel[0][j] + input->sampleAt(j * step) * weight);
        }
        // controlEnd takes the same weighted sum as the samples.
        out.controlEnd = finiteOrZero(out.controlEnd + input->controlEnd * weight);
    }
}

} // namespace tonegraph
