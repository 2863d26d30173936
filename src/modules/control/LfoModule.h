// Low-frequency oscillator: a periodic control signal with one of six unipolar waveforms (0..1
// before the amplitude) at a free rate or a rate locked to the tempo. In a voice it restarts at
// phase 0 with every note; in the instrument control patch its phase follows the song position.
// Inputs: 0 adds to the rate (FM), 1 scales the amplitude (AM), 2 shifts the phase (PM).
// The output is coarse (one point per block) while the wave is smooth and fine (every fourth
// frame) in blocks that hold a corner or a jump.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class LfoModule : public Module {
public:
    enum Waveform : int {
        RaisedCosine = 0,   // 0.5 - 0.5 cos x
        Triangle = 1,       // 0 at x = 0, 1 at x = pi
        RisingSawtooth = 2, // x / 2 pi
        FallingSawtooth = 3,
        Square = 4,         // 1 in the first half cycle
        InvertedSquare = 5, // 1 in the second half cycle
    };

    LfoModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1 waveform 0..5; 2 sync index (0 free, 1..19 tempo-sync entry); 3 free rate in Hz;
    // 4 amplitude; 5 phase offset in degrees; 6 FM depth in Hz per unit of input 0; 7 AM depth
    // (share of the amplitude that input 1 controls); 8 PM depth in cycles per unit of input 2.
    void setParameter(int index, float value) override;
    void start(int key, int velocity) override;

    // Value of a waveform (0..1) at a phase x in radians, 0..2 pi.
    static float waveValue(int waveform, float x) noexcept;

    static const ModuleKindInfo kKind;

    int waveform = 0;
    int syncIndex = 0;
    float rate = 0.0f;        // Hz
    float amplitude = 0.0f;   // output scale
    float phaseOffset = 0.0f; // radians
    float fmDepth = 0.0f;     // Hz per unit of input 0
    float amDepth = 0.0f;
    float pmDepth = 0.0f; // cycles per unit of input 2
    float phase = 0.0f;   // radians, 0..2 pi

private:
    // Output value at a frame position with the current phase.
    float valueAt(int position, const SignalBuffer* amInput, const SignalBuffer* pmInput) const noexcept;
};

} // namespace tonegraph
