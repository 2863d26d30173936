// The instrument's controller value B as a control signal: each block a straight line from the
// previous block's value to the present one, starting from 0 in the first block. Instrument
// control patch only.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class ControllerBModule : public Module {
public:
    ControllerBModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;

    static const ModuleKindInfo kKind;

    bool firstBlock = true;
};

} // namespace tonegraph
