// Product of two control signals (for example an LFO scaled by an envelope); 0 unless both inputs
// are connected. Runs at twice the faster input's resolution.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class ControlMultiplyModule : public Module {
public:
    ControlMultiplyModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;

    static const ModuleKindInfo kKind;
};

} // namespace tonegraph
