/*
 * Defines the controller-B kind, which has no inputs and one output. Its constructor points
 * ControllerValueModule at the instrument's controlValueB field, so all processing happens in that
 * class.
 */
#include "modules/control/ControllerBModule.h"

#include "engine/Instrument.h"

namespace tonegraph {

namespace {
constexpr const char* kOutputNames[] = {"out"};
} // namespace

const ModuleKindInfo ControllerBModule::kKind{
    "ControllerBModule",
    0,
    1,
    0,
    {},
    nullptr,
    "controllerB",
    "the instrument's controller value B (0..1 from pattern events), which glides to each new value "
    "at up to 9 units per second",
    {},
    kOutputNames};

ControllerBModule::ControllerBModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : ControllerValueModule(voice, instrument, slot, typeCode, &Instrument::controlValueB) {}

} // namespace tonegraph
