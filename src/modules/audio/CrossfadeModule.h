// Blends two stereo inputs: input 1 is weighted by the side-gain curve of the centre law at the
// position, input 0 at one minus the position.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/audio/PanLaw.h"

namespace tonegraph {

class CrossfadeModule : public Module {
public:
    CrossfadeModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: position, 0 = input 0 only, 1 = input 1 only (modulatable; the sum is limited to 0..1).
    // 2: centre law: 0..4 give each input 0, -1.5, -3, -4.5 or -6 dB at the middle; other values
    //    are that level in dB (-24..12). Unset, the blend is linear.
    void setParameter(int index, float value) override;
    void start(int key, int velocity) override;
    bool isActive(bool mark) override { return isActiveThroughInputs(2, mark); }
    // The law number: the law parameter truncated toward zero.
    int lawNumber() const noexcept { return law; }

    static const ModuleKindInfo kKind;

private:
    float position = 0.0f;
    int law = 0;
    float curveShape = 0.0f;
    bool live[2] = {false, false}; // which inputs were connected in the last block
    GainRamp gains[2];
    bool jump = true;
};

} // namespace tonegraph
