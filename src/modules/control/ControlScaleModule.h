// A control signal times a factor; 0 while the input is unconnected.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class ControlScaleModule : public Module {
public:
    ControlScaleModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: factor.
    void setParameter(int index, float value) override;

    static const ModuleKindInfo kKind;

    float factor = 0.0f;
};

} // namespace tonegraph
