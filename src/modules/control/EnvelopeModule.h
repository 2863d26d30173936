// The note envelope as a control signal: a voice control module whose one output carries the
// envelope, sampled as finely as its current segment needs, for modulation routes and other
// control modules.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/control/EnvelopeGenerator.h"

namespace tonegraph {

class EnvelopeModule : public Module {
public:
    EnvelopeModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    // Writes the envelope over the coming block as a control signal: one breakpoint per block in
    // steady stages, one every 4 frames around a stage change, finer for fast segments.
    void process(int frames) noexcept override;
    // 1 curve mode (0 exponential, 1 rational), 2 release mode (0 endless, 1 reaches 0 within the
    // release, 2 cut), 3 plain sustain, 4 no delays, 5 attack (s), 6 decay (s), 7 sustain (linear
    // level, 1 = peak), 8 release (s), 9 sustain slope as a level factor per second less one
    // (value v gives 20 log10(v + 1) dB per second; v > -1), 10 hold (s), 11..13 attack, decay and
    // release curves (0..1), 14 delay (s), 15 release delay (s). Taken up at the next note start.
    void setParameter(int index, float value) override;
    void start(int key, int velocity) override;
    void release() override;
    void setSampleRate(float rate) override;

    static const ModuleKindInfo kKind;

    EnvelopeSettings settings; // as set; copied into the generator at every note start
    EnvelopeGenerator generator;
};

} // namespace tonegraph
