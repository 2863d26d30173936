// Ring modulator: multiplies two stereo signals and mixes the product with both inputs, each of
// the three at its own level in dB. The product holds sum frequencies up to twice the inputs'
// bandwidth, so everything runs at twice the sample rate between two half-band upsamplers (one per
// input) and one downsampler. Input samples below -277 dB count as silence in the product, so the
// product of two silent inputs is zero rather than a denormal number.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/audio/HalfbandFilter.h"

namespace tonegraph {

class RingModulatorModule : public Module {
public:
    RingModulatorModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: level of the product, dB. 2: level of input 0, dB. 3: level of input 1, dB. Each
    // -400 .. 100 dB, below -200 dB acting as -200 dB (modulated values too). Taken at once (only
    // the per-sub-block ramp smooths them); routes modulate them.
    void setParameter(int index, float value) override;
    // The next block starts exactly on the current gains.
    void start(int key, int velocity) override;
    void setBlockSize(int frames) override;
    // Sounds while either input's source does.
    bool isActive(bool mark) override { return isActiveThroughInputs(2, mark); }

    static const ModuleKindInfo kKind;

private:
    struct GainRamp {
        float value = 0.0f;
        float step = 0.0f;
    };

    // Linear gain of source j (0 input 0, 1 input 1, 2 product) at base-rate sample t.
    float gainAt(int source, int t) const noexcept;

    float productLevel = 0.0f;            // dB
    float levelA = 0.0f;                  // dB
    float levelB = 0.0f;                  // dB
    bool live[3] = {false, false, false}; // input 0, input 1, both (the product exists)
    GainRamp gains[3];                    // input 0, input 1, product
    SignalBuffer upA;
    SignalBuffer upB;
    SignalBuffer product;
    SignalBuffer mix;
    bool jump = true;
    HalfbandFilter halfbandA;
    HalfbandFilter halfbandB;
    HalfbandFilter halfbandOut;
    int capacity = 0; // base-rate frames the buffers can take
};

} // namespace tonegraph
