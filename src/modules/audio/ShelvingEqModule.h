// Two-band tone control: a low shelf and a high shelf, each with its gain (dB) and corner
// frequency (Hz), all four modulatable (the frequencies in octaves). The shelves run at twice the
// sample rate between a half-band upsampler and downsampler, so their shape stays accurate up to
// the top of the audio band.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/audio/BiquadCascade.h"
#include "modules/audio/HalfbandFilter.h"

namespace tonegraph {

class ShelvingEqModule : public Module {
public:
    static constexpr float kLowestLowCorner = 40.0f;      // Hz
    static constexpr float kHighestLowCorner = 10000.0f;  // Hz
    static constexpr float kLowestHighCorner = 600.0f;    // Hz
    static constexpr float kHighestHighCorner = 16000.0f; // Hz

    ShelvingEqModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: low shelf gain, dB. 2: high shelf gain, dB. 3: low corner, Hz (40 .. 10000 after
    // modulation). 4: high corner, Hz (600 .. 16000 after modulation).
    void setParameter(int index, float value) override;
    // Clears the shelves' memory; the next block starts exactly on the current design.
    void start(int key, int velocity) override;
    void setBlockSize(int frames) override;
    bool isActive(bool mark) override { return isActiveThroughInput(mark); }

    static const ModuleKindInfo kKind;

private:
    // The two sections for base-rate sample t of this block, at the doubled rate: low shelf into
    // bank[0], high shelf into bank[1].
    void design(int t, FilterSection* bank) noexcept;

    // One shelf's latest design and the corner (Hz), gain (dB) and rate (Hz) it was made for:
    // while they hold still, as they mostly do, the design is taken from here.
    struct Shelf {
        const FilterSection& design(double frequency, float gainDb, double rate,
                                    FilterSection (*shape)(double, double, double)) noexcept;
        FilterSection section;
        double lastFrequency = 0.0;
        float lastGainDb = 0.0f;
        double lastRate = 0.0;
        bool valid = false;
    };

    float lowGain = 0.0f;  // dB
    float highGain = 0.0f; // dB
    float lowFreq = 0.0f;  // Hz
    float highFreq = 0.0f; // Hz
    SignalBuffer buffer2x;
    HalfbandFilter up;
    HalfbandFilter down;
    BiquadCascade cascades[2];
    Shelf lowShelf;
    Shelf highShelf;
    LastResult<double, double> lowOctaves;  // 2^octaves of the low corner's routes
    LastResult<double, double> highOctaves; // 2^octaves of the high corner's routes
    bool jump = true;
    int capacity = 0; // base-rate frames buffer2x can take
};

} // namespace tonegraph
