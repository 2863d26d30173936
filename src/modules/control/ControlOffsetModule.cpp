#include "modules/control/ControlOffsetModule.h"

#include "modules/control/ControlSignal.h"

namespace tonegraph {

namespace {
constexpr ParameterSpec kOffsetParameters[] = {
    {1, "offset", -10000.0f, 10000.0f, false},
};
} // namespace

const ModuleKindInfo ControlOffsetModule::kKind{"ControlOffsetModule", 1, 1, 0, kOffsetParameters};

ControlOffsetModule::ControlOffsetModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, 0) {}

void ControlOffsetModule::setParameter(int index, float value) {
    if (index == 1) {
        offset = finiteSetting(value);
    }
}

void ControlOffsetModule::process(int frames) noexcept {
    if (outputs[0] == nullptr) {
        return;
    }
    prepareControlOutput(1, 0, frames);
    const SignalBuffer* input = inputBuffer(0);
    if (input == nullptr) {
        return;
    }
    SignalBuffer& out = *outputs[0];
    const int step = out.controlStep;
    for (int j = 0; j < out.length; ++j) {
        out.channel[0][j] = finiteOrZero(input->sampleAt(j * step) + offset);
    }
    out.controlEnd = finiteOrZero(offset + input->controlEnd);
}

} // namespace tonegraph
