/*
 * Turns the instrument field chosen at construction into a control signal. Each process writes a
 * single-point line from the output's previous end value to the field's current value.
 */
#include "modules/control/ControllerValueModule.h"

#include "engine/Instrument.h"
#include "modules/control/ControlSignal.h"

namespace tonegraph {

ControllerValueModule::ControllerValueModule(Voice* voice, Instrument* instrument, int slot, int typeCode,
                                             float Instrument::*followed)
    : Module(voice, instrument, slot, typeCode, 1, 0, 0), value(followed) {}

void ControllerValueModule::process(int frames) noexcept {
    if (outputs[0] == nullptr) {
        return;
    }
    SignalBuffer& out = *outputs[0];
    // The end value is reset to 0 on the first block only. After that, each block starts where the
    // last one ended, so a change from 0.2 to 0.8 glides across one block.
    if (firstBlock) {
        out.controlEnd = 0.0f;
        firstBlock = false;
    }
    controlRate = 0.0f;
    // A non-finite field value gives a target of 0.
    writeBlockLine(out, sampleRate, frames, out.controlEnd, finiteOrZero(instrument->*value));
}

} // namespace tonegraph
