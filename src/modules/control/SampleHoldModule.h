// Sample-and-hold: once per cycle of its rate (free, or locked to the tempo) it takes a new value
// and holds it until the next cycle, outputting held value x amplitude as a stepped control
// signal. The value taken is its input's value at the start of that block when the input is
// connected, otherwise a random number in [0, 1). In the instrument control patch its cycle
// follows the song position.
#pragma once

#include "dsp/RandomGenerator.h"
#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class SampleHoldModule : public Module {
public:
    SampleHoldModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1 sync index (0 free, 1..19 tempo-sync entry); 2 free rate in Hz; 3 amplitude.
    void setParameter(int index, float value) override;
    // Restarts the cycle; the held value stays until the first cycle completes.
    void start(int key, int velocity) override;

    static const ModuleKindInfo kKind;

    int syncIndex = 0;
    float rate = 0.0f;      // Hz
    float amplitude = 0.0f; // output scale
    float phase = 0.0f;     // radians, 0..2 pi
    // Seeded once: every instance draws the same sequence.
    RandomGenerator generator = RandomGenerator::fromIndex(1);
    float held = 0.0f;

private:
    void takeValue() noexcept;
};

} // namespace tonegraph
