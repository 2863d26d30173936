// Stereo chorus: up to four delayed copies of the input per channel, each read from a delay line
// at a time that wanders by a sine sweep (copies spread evenly in phase, the channels offset
// against each other) plus five octaves of gradient noise driven by the song time, so the same
// song position always gives the same wandering. Built in instrument audio patches only.
#pragma once

#include "dsp/Allocate.h"
#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/audio/EffectSupport.h"

namespace tonegraph {

class ChorusModule : public Module {
public:
    static constexpr int kMaxCopies = 4;
    static constexpr int kNoiseOctaves = 5;
    static constexpr float kShortestDelay = 0.0001f; // seconds
    static constexpr float kLongestDelay = 0.19f;    // seconds
    static constexpr float kLineSeconds = 0.2f;      // delay line length, before power-of-two rounding

    ChorusModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: copies per channel (0..4; 0 or less gives the dry signal only, more than 4 acts as 4).
    // 2: centre delay, s. 3: sweep depth, s. 4: sweep rate, Hz. 5: phase distance between copies,
    // whole cycles shared out over the copies. 6: channel offset in copies (left -, right +).
    // 7: noise depth, s. 8: dry level, dB. 9: wet level, dB. 10: noise base rate, Hz (not
    // modulated). 11: noise roughness, the gain from one noise octave to the next. Levels run
    // -400 .. 100 dB, below -200 dB acting as -200 dB (modulated values too).
    void setParameter(int index, float value) override;
    // Restarts the sweep at phase 0; the next block starts exactly on the current values.
    void start(int key, int velocity) override;
    // Allocates and clears the delay line (16384 samples per channel at 44100 Hz).
    void setSampleRate(float rate) override;
    void setBlockSize(int frames) override;
    bool isActive(bool mark) override { return isActiveThroughInput(mark); }
    float ownLatency() override { return 0.2f; }

    int lineLength() const noexcept { return lineSize; }

    static const ModuleKindInfo kKind;

private:
    struct ChorusTap {
        float pos = 0.0f;  // read position in line samples
        float step = 0.0f; // per-sample increment over the current sub-block
    };

    // Computes gains and tap positions at sample t of the block for both channels: directly
    // (direct), or as ramps over the run of `run` samples that ends at t.
    void evaluate(int t, int run, bool direct) noexcept;
    // Sum of the five noise octaves of copy v at song time (s) with the given roughness.
    double fractalNoise(int v, double songTime, double roughness) const noexcept;
    // Seconds since the start of the song at sample t of this block.
    double songTime(int t) const noexcept;
    // Fills the sweep phase breakpoints for n sub-blocks of step samples.
    void advanceSweep(int n, int step) noexcept;

    int copyCount = 0;
    float centre = 0.0f;
    float sweepDepth = 0.0f;
    float sweepRate = 0.0f;
    float phaseSpread = 0.0f;
    float stereoOffset = 0.0f;
    float noiseDepth = 0.0f;
    float noiseRate = 0.0f;
    float noiseRoughness = 0.0f;
    float dryLevel = 0.0f;
    float wetLevel = 0.0f;
    float wetGain = 0.0f;
    float wetStep = 0.0f;
    float dryGain = 0.0f;
    float dryStep = 0.0f;
    // The level gains of the last evaluation (they rarely change from one to the next).
    LastResult<float, float> dryLevelGain;
    LastResult<float, float> wetLevelGain;
    ChorusTap taps[2][kMaxCopies];
    ZeroArray<float> line; // two channels of lineSize samples, one after the other
    SignalBuffer phaseSignal;
    int phaseCapacity = 0; // breakpoints phaseSignal can hold
    int lineSize = 0;
    int lineMask = 0;
    int writePos = 0;
    bool firstBlock = true;
    // (r + 1) x 32768 for the five random draws r of each copy's seed: where each octave of the
    // copy's noise starts, fixed for the life of the module.
    double noiseStart[kMaxCopies][kNoiseOctaves] = {};
};

} // namespace tonegraph
