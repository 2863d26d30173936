/*
 * Defines the controller-A kind, which has no inputs and one output. Its constructor points
 * ControllerValueModule at the instrument's controlValueA field, so all processing happens in that
 * class.
 */
#include "modules/control/ControllerAModule.h"

#include "engine/Instrument.h"

namespace tonegraph {

namespace {
constexpr const char* kOutputNames[] = {"out"};
} // namespace

const ModuleKindInfo ControllerAModule::kKind{
    "ControllerAModule",
    0,
    1,
    0,
    {},
    nullptr,
    "controllerA",
    "the instrument's controller value A (0..1 from pattern events), which glides to each new value "
    "at up to 9 units per second",
    {},
    kOutputNames};

ControllerAModule::ControllerAModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : ControllerValueModule(voice, instrument, slot, typeCode, &Instrument::controlValueA) {}

} // namespace tonegraph
