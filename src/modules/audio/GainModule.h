// Sums its inputs, each at its own level in decibels: the output stage of every voice (four
// inputs) and of every instrument effect chain (one input).
#pragma once

#include "dsp/LastResult.h"
#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class GainModule : public Module {
public:
    // inputCount: 4 (kind code 3) or 1 (kind code 5).
    GainModule(Voice* voice, Instrument* instrument, int slot, int typeCode, int inputCount);

    void process(int frames) noexcept override;
    // 1..4: level of input 1..4 in dB.
    void setParameter(int index, float value) override;
    bool isActive(bool mark) override { return isActiveThroughInputs(activeInputs, mark); }

    static const ModuleKindInfo kFourInputs;
    static const ModuleKindInfo kOneInput;

private:
    // The gain of input b at a level in dB; a level held still is converted once.
    float inputGain(int b, float db) noexcept;

    int activeInputs;
    float levels[4] = {0.0f, 0.0f, 0.0f, 0.0f}; // dB
    LastResult<float, float> gains[4];
};

} // namespace tonegraph
