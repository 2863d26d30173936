// The instrument's controller value A as a control signal (instrument control patch only).
#pragma once

#include "graph/ModuleKind.h"
#include "modules/control/ControllerValueModule.h"

namespace tonegraph {

class ControllerAModule : public ControllerValueModule {
public:
    ControllerAModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    static const ModuleKindInfo kKind;
};

} // namespace tonegraph
