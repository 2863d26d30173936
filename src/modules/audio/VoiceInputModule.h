// The source through which an instrument feeds the sum of its voices into its own effect chain.
// It owns its output buffer: the instrument writes the voice sum there before the chain runs.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class VoiceInputModule : public Module {
public:
    VoiceInputModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    static const ModuleKindInfo kKind;
};

} // namespace tonegraph
