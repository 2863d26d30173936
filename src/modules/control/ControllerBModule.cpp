#include "modules/control/ControllerBModule.h"

#include "engine/Instrument.h"
#include "modules/control/ControlSignal.h"

namespace tonegraph {

const ModuleKindInfo ControllerBModule::kKind{"ControllerBModule", 0, 1, 0, {}};

ControllerBModule::ControllerBModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 0, 0) {}

void ControllerBModule::process(int frames) noexcept {
    if (outputs[0] == nullptr) {
        return;
    }
    SignalBuffer& out = *outputs[0];
    if (firstBlock) {
        out.controlEnd = 0.0f;
        firstBlock = false;
    }
    controlRate = 0.0f;
    writeBlockLine(out, sampleRate, frames, out.controlEnd, finiteOrZero(instrument->controlValueB));
}

} // namespace tonegraph
