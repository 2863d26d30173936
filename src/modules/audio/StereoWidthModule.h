// Narrows or widens the stereo image by scaling the side signal (right minus left) against the
// mid signal (their mean).
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/audio/PanLaw.h"

namespace tonegraph {

class StereoWidthModule : public Module {
public:
    StereoWidthModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: width, 0 = mono, 0.5 = unchanged, 1 = side doubled (modulatable; the sum is limited to
    //    0..1).
    void setParameter(int index, float value) override;
    void start(int key, int velocity) override;
    bool isActive(bool mark) override { return isActiveThroughInput(mark); }

    static const ModuleKindInfo kKind;

private:
    float width = 0.0f;
    GainRamp widthGain;
    bool jump = true;
};

} // namespace tonegraph
