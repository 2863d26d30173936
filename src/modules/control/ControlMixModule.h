// Weighted sum of two control signals: weight0 x input 0 + weight1 x input 1; an unconnected
// input adds nothing. Runs at the faster input's resolution.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class ControlMixModule : public Module {
public:
    ControlMixModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: weight of input 0; 2: weight of input 1.
    void setParameter(int index, float value) override;

    static const ModuleKindInfo kKind;

    float weight0 = 0.0f;
    float weight1 = 0.0f;
};

} // namespace tonegraph
