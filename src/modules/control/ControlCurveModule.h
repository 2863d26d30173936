// Bends a control signal over -1..1 with an odd-symmetric rational curve through 0 and +-1:
// C(x) = x / (x + k (x - 1)) for 0 <= x < 1, k = 1 - 1/curve, mirrored for negative x and
// clipped beyond +-1. curve is the value C(0.5): 0.5 is the straight line, smaller values bend the
// curve towards 0, larger ones towards 1.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class ControlCurveModule : public Module {
public:
    ControlCurveModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: curve, the output at input 0.5; kept within 0.001..0.999.
    void setParameter(int index, float value) override;

    // The curve with coefficient k = 1 - 1/curve at x; any k below 0 keeps it finite on -1..1.
    static float shape(float x, float k) noexcept;

    static const ModuleKindInfo kKind;

    float curve = 0.0f;
};

} // namespace tonegraph
