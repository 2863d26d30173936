// The voice's note velocity as a control signal: velocity / 127, constant over the note. Voice
// control patch only.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class VelocityModule : public Module {
public:
    VelocityModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;

    static const ModuleKindInfo kKind;
};

} // namespace tonegraph
