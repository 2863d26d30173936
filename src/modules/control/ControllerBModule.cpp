#include "modules/control/ControllerBModule.h"

#include "engine/Instrument.h"

namespace tonegraph {

const ModuleKindInfo ControllerBModule::kKind{"ControllerBModule", 0, 1, 0, {}};

ControllerBModule::ControllerBModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : ControllerValueModule(voice, instrument, slot, typeCode, &Instrument::controlValueB) {}

} // namespace tonegraph
