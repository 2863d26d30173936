// A control signal plus a constant; 0 (not the offset) while the input is unconnected.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class ControlOffsetModule : public Module {
public:
    ControlOffsetModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: offset added to the input.
    void setParameter(int index, float value) override;

    static const ModuleKindInfo kKind;

    float offset = 0.0f;
};

} // namespace tonegraph
