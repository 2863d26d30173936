// Separates the two channels of a stereo signal: output 0 carries the left channel (its right
// is silent), output 1 the right channel (its left is silent).
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class ChannelSplitModule : public Module {
public:
    ChannelSplitModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    bool isActive(bool mark) override { return isActiveThroughInput(mark); }

    static const ModuleKindInfo kKind;
};

} // namespace tonegraph
