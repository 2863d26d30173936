// The voice's pitch relative to a reference key, in units of 127 semitones: (pitch - reference)
// / 127, following any glide. Voice control patch only.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class KeyTrackModule : public Module {
public:
    KeyTrackModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: reference key (note number, 0..127), where the output is 0.
    void setParameter(int index, float value) override;

    static const ModuleKindInfo kKind;

    int referenceKey = 0;
};

} // namespace tonegraph
