// The general filter of voices and effect chains: low-pass, high-pass or band-pass Butterworth
// at 6, 12 or 24 dB per octave, followed by a peaking section at the cutoff for resonance. In a
// voice patch the cutoff follows the played note. The filter is re-designed once per modulation
// sub-block and its coefficients glide across the sub-block, so cutoff moves never click.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/audio/BiquadCascade.h"

namespace tonegraph {

class FilterModule : public Module {
public:
    enum FilterType { LowPass = 0, HighPass = 1, BandPass = 2 };
    // Which bank of a cascade a design goes to: the coefficients in use (no glide) or the
    // targets the next process call glides to.
    enum class Bank { Sections, Targets };

    // patchKind: 0 for a voice audio patch (the cutoff then tracks the voice's pitch), else 1.
    // withPeak: append the peaking resonance section (every filter the factory builds has it).
    FilterModule(Voice* voice, Instrument* instrument, int slot, int typeCode, int patchKind, bool withPeak);

    void process(int frames) noexcept override;
    // 1 type (0 low-pass, 1 high-pass, 2 band-pass; others act as low-pass), 2 slope (0 first
    // order, 1 second, 2 fourth; clamped to 0..2), 3 cutoff (note number; relative to the played
    // note in a voice patch), 4 peak gain (dB, used within 0..60), 5 peak shape (0 narrow and
    // loud .. 1 wide, used within 0..1), 6 band-pass width (octaves, used within 0..10).
    void setParameter(int index, float value) override;
    // Clears the filter memory; the next block starts on the current design.
    void start(int key, int velocity) override;
    void setSampleRate(float rate) override;
    bool isActive(bool mark) override { return isActiveThroughInput(mark); }

    // Writes count and the normalised sections of the current type and slope into one bank of
    // cascade. frequency: cutoff (Hz; band-pass: centre); bandwidth: band-pass width (octaves,
    // 0..10); peakGain: resonance gain (dB, 0..60); peakShape: resonance width (0..1). Edge and
    // peak frequencies are held within 20 Hz .. 0.45 x the sample rate.
    void design(double frequency, double bandwidth, double peakGain, double peakShape, BiquadCascade& cascade,
                Bank bank) noexcept;

    // Parameter 3 as set (note number).
    double cutoffNote() const noexcept { return cutoff; }

    static const ModuleKindInfo kKind;

    // One cascade per channel (left, right); a delay that owns filters runs them itself.
    BiquadCascade cascades[2];

private:
    // The parameters with their modulation at a frame position of the block.
    struct Setting {
        double frequency; // Hz
        double bandwidth; // octaves
        double peakGain;  // dB
        double peakShape; // 0..1
        float outputGain; // linear
    };
    Setting evaluate(int position) noexcept;

    // Everything a design depends on besides the ranges, which follow the rate.
    struct DesignInputs {
        double frequency;
        double bandwidth;
        double peakGain;
        double peakShape;
        float rate;
        int filterType;
        int slope;
        bool operator==(const DesignInputs& other) const noexcept;
    };
    // Designs the sections for inputs into lastDesign and lastCount.
    void designSections(const DesignInputs& inputs) noexcept;

    struct Range {
        double lowest;
        double highest;
    };

    double cutoff = 0.0;    // note number; ParamState 0
    double peakGain = 0.0;  // dB; ParamState 2
    double peakShape = 0.0; // ParamState 3
    double bandwidth = 0.0; // octaves; ParamState 1
    int filterType = LowPass;
    int slope = 0;
    Range upperRange{20.0, 20.0}; // the low-pass edge, Hz
    Range lowerRange{20.0, 20.0}; // the high-pass edge, Hz
    Range peakRange{20.0, 20.0};  // the resonance, Hz
    bool hasPeak;
    bool redesign = true;
    float gain = 0.0f;
    bool keyTracking;

    // The latest design and what it was made from: a design with the same inputs copies it.
    DesignInputs lastInputs{};
    FilterSection lastDesign[BiquadCascade::kMaxSections];
    int lastCount = 1;
    bool lastDesignValid = false;
    // The transcendental steps of evaluate and design, kept across sub-blocks for the inputs that
    // hold still while others move.
    LastResult<double, double> noteFrequency; // 2^octaves
    LastResult<double, double> outputLevel;   // 10^bels
    LastResult<double, double> peakLevel;     // 10^bels
    LastResult<double, double> upperWarp;     // prewarp of the low-pass edge
    LastResult<double, double> lowerWarp;     // prewarp of the high-pass edge
    LastResult<double, double> peakWarp;      // prewarp of the resonance
};

} // namespace tonegraph
