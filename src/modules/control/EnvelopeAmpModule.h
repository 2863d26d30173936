// The envelope-driven amplifier of a voice: multiplies its stereo input by the note envelope,
// ramped linearly between points spaced as finely as the envelope's current segment needs. It is
// the module that lets a voice end: once its released envelope has fallen below -72 dB it reports
// itself inactive.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/control/EnvelopeGenerator.h"

namespace tonegraph {

class EnvelopeAmpModule : public Module {
public:
    // Level below which a released envelope counts as ended: 10^(-3.6), -72 dB.
    static constexpr float kEndLevel = 0.00025118864f;

    EnvelopeAmpModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1 curve mode (0 exponential, 1 rational), 2 release mode (0 endless, 1 reaches 0 within the
    // release, 2 cut), 3 plain sustain, 4 no delays, 5 attack (s), 6 decay (s), 7 sustain (dB),
    // 8 release (s), 9 sustain slope (dB per second, 6 per doubling), 10 hold (s), 11..13 attack,
    // decay and release curves (0..1), 14 delay (s), 15 release delay (s). Taken up at the next
    // note start.
    void setParameter(int index, float value) override;
    void start(int key, int velocity) override;
    void release() override;
    void setSampleRate(float rate) override;
    // Active while its input is, from its first note start until the released envelope has
    // fallen below kEndLevel.
    bool isActive(bool mark) override;
    // The envelope always ends the sound, whatever feeds it.
    bool mayEnd() override { return true; }

    static const ModuleKindInfo kKind;

    EnvelopeSettings settings; // as set; copied into the generator at every note start
    float gain = 0.0f;         // multiplier at the current frame
    float gainStep = 0.0f;     // change of gain per frame in the current segment
    EnvelopeGenerator generator;
};

} // namespace tonegraph
