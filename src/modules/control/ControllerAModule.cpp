#include "modules/control/ControllerAModule.h"

#include "engine/Instrument.h"

namespace tonegraph {

const ModuleKindInfo ControllerAModule::kKind{"ControllerAModule", 0, 1, 0, {}};

ControllerAModule::ControllerAModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : ControllerValueModule(voice, instrument, slot, typeCode, &Instrument::controlValueA) {}

} // namespace tonegraph
