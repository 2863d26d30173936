// The analog-style oscillator of a voice: a band-limited rising sawtooth, a band-limited pulse
// with modulatable width, filtered white or pink noise, and a sine with noisy phase. The sawtooth
// and pulse are rendered naively and every jump is corrected with the minimum-phase step residual
// of the band-limited step table, so they do not alias and add no latency. The pitch follows the
// voice's pitch signal plus the coarse and fine transposition and the modulation of parameter 1.
#pragma once

#include "dsp/RandomGenerator.h"
#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/oscillators/BlepTable.h"
#include "modules/oscillators/PinkNoise.h"

#include <cstdint>

namespace tonegraph {

// One band-limiting correction in progress: the residual of the step table, scaled by the jump,
// added to the samples after a jump of the naive waveform. The jump's sub-sample time falls
// between two table points; the residual is interpolated linearly between them.
struct BlepCorrection {
    int tablePosition = 0; // table point at or before the next sample to correct
    float between = 0.0f;  // 0..1: how far that sample lies from tablePosition toward the next point
    int startFrame = 0;    // frame of the current block at which the correction continues
    float jump = 0.0f;     // level before the jump minus level after it
    bool running = false;  // table points remain to be added
};

class AnalogOscillator : public Module {
public:
    // At most two corrections start per sample and each lasts 33 samples, so a block never has
    // more than about 2 x (256 + 33) running.
    static constexpr int kCorrectionCount = 4096;

    enum Waveform : int { kSawtooth = 0, kPulse = 1, kNoise = 2, kNoisySine = 3 };
    enum NoiseType : int { kWhite = 0, kPink = 1 };

    AnalogOscillator(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1 waveform (0 saw, 1 pulse, 2 noise, 3 noisy sine; others are silent), 2 coarse tune
    // (semitones, rounded to the nearest whole one), 3 fine tune (semitones), 4 pulse width offset
    // (fraction of the period; the width is kept within 0.02..0.98), 5 noise type (0 white,
    // 1 pink; others are silent), 6 noise colour (dB, -20 dull .. 0 unfiltered), 7 phase noise
    // amount of the noisy sine (0 pure).
    // Modulatable: record 0 pitch (semitones), 1 pulse width (x 0.5), 2 noise colour (dB),
    // 3 phase noise.
    void setParameter(int index, float value) override;
    // Restarts the waveform at phase 0; corrections still running finish in later blocks.
    void start(int key, int velocity) override;
    // A running oscillator always sounds.
    bool isActive(bool mark) override;
    bool mayEnd() override { return false; }

    static const ModuleKindInfo kKind;

private:
    // Phase increment in radians per sample at a frame of the block.
    float incrementAt(int frame) const noexcept;
    // One-pole coefficient of the noise filter at a frame of the block: 1 at 0 dB, about 0.0039 at
    // -20 dB and below.
    float colourCoefficientAt(int frame) const noexcept;
    // Starts a correction at a frame for a jump from before to after that happened fraction
    // samples before the frame (0..1; larger values start further into the table).
    void addCorrection(int frame, float before, float after, float fraction) noexcept;
    void renderSawtooth(float* out, int frames, int step) noexcept;
    void renderPulse(float* out, int frames, int step) noexcept;
    void renderNoise(float* out, int frames, int step) noexcept;
    void renderNoisySine(float* out, int frames, int step) noexcept;
    // Adds the running corrections to the block and drops the finished ones.
    void applyCorrections(float* out, int frames) noexcept;

    float phase = 0.0f; // radians, normally 0 .. 2 pi
    bool pulseHigh = false;
    float noiseState = 0.0f;
    RandomGenerator whiteNoise = RandomGenerator::fromIndex(1);
    PinkNoise pinkNoise;
    int waveform = kSawtooth;
    int coarse = 0;    // semitones
    float fine = 0.0f; // semitones
    float pulseWidth = 0.0f;
    int noiseType = kWhite;
    float noiseColour = 0.0f; // dB
    float phaseNoise = 0.0f;
    const BlepTable* table;
    BlepCorrection corrections[kCorrectionCount];
    std::uint16_t activeList[kCorrectionCount]; // the first activeCount entries are running
    int activeCount = 0;
};

} // namespace tonegraph
