// The instrument's controller value B as a control signal (instrument control patch only).
#pragma once

#include "graph/ModuleKind.h"
#include "modules/control/ControllerValueModule.h"

namespace tonegraph {

class ControllerBModule : public ControllerValueModule {
public:
    ControllerBModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    static const ModuleKindInfo kKind;
};

} // namespace tonegraph
