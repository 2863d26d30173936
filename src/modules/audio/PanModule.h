// Places a stereo signal between the channels: each channel is weighted by the side-gain curve
// of the centre law, scaled so that the middle position leaves the signal at unity gain.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/audio/PanLaw.h"

namespace tonegraph {

class PanModule : public Module {
public:
    PanModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: position, 0 = left, 0.5 = centre, 1 = right (modulatable; the sum is limited to 0..1).
    // 2: centre law: 0..4 pick 0, -1.5, -3, -4.5 or -6 dB at the centre; other values are the
    //    centre level in dB (-24..12).
    void setParameter(int index, float value) override;
    void start(int key, int velocity) override;
    bool isActive(bool mark) override { return isActiveThroughInput(mark); }
    // The law number: the law parameter truncated toward zero.
    int lawNumber() const noexcept { return law; }

    static const ModuleKindInfo kKind;

private:
    float position = 0.0f;
    int law = 0;
    float curveShape = 0.0f;
    GainRamp gains[2];
    bool jump = true;
    // 1 / centre gain: brings the middle position to unity. Zero until a law is set.
    float centreScale = 0.0f;
};

} // namespace tonegraph
