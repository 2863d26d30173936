// The spectral wavetable oscillator, the main sound source of a voice: its tables are computed at
// run time from a harmonic spectrum program. Table mode plays the mip-mapped single-cycle tables
// with up to four detuned copies; spread mode plays the per-note tables (every harmonic spread
// into a band with random phases), one copy or two half a period apart for stereo, and crossfades
// to the next note's table when the pitch crosses into it during a block. Every copy is read
// through the band-limited interpolation kernel at twice the sample rate and brought back down by
// a half-band decimator.
//
// The tables are large, so only voice 0's instance owns them (with the spectrum program and the
// spreading settings); the instances in the same slot of the other voices play voice 0's tables.
#pragma once

#include "dsp/RandomGenerator.h"
#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/audio/HalfbandFilter.h"
#include "modules/oscillators/SpectrumChain.h"
#include "modules/oscillators/WavetableSet.h"

#include <memory>

namespace tonegraph {

class SpectralOscillator : public Module {
public:
    static constexpr int kCopies = 4;
    static constexpr int kMaxFrames = 256; // longest block the oversampled buffers hold
    static constexpr int kMipTableSize = 1024;
    static constexpr int kNoteTableSize = 65536;
    // Parameter numbers of the spectrum program: stage s (0 .. 6) uses kFirstStageParameter + 4 s
    // (operator) and the three after it (arguments a, b, c).
    static constexpr int kFirstStageParameter = 17;
    static constexpr int kParameterCount = 44;

    // Voice 0's instance (or one without a voice) creates the two wavetable sets and the spectrum
    // program; every other instance reaches voice 0's through firstVoiceTwin at each block.
    SpectralOscillator(Voice* voice, Instrument* instrument, int slot, int typeCode);
    ~SpectralOscillator() override;

    void process(int frames) noexcept override;
    // 1 coarse transposition (semitones, rounded to whole ones), 2 fine transposition (semitones),
    // 3 unison layout (table mode: 0 one copy, 1 two, 2 four, 3 two in stereo, 4 four in stereo;
    // other values are silent), 4 detune (Hz), 5 second detune (Hz, layouts 2 and 4), 6 mode (1
    // spread mode, anything else table mode), 7 stereo (spread mode: 1 two copies, one per
    // channel). Voice 0's instance only: 8 .. 16 spreading settings (profile, bandwidth, bandwidth
    // exponent, bandwidth per octave, log harmonics, scatter, scatter exponent, seed, stretch),
    // 17 .. 44 the seven stages of the spectrum program. Other numbers are ignored.
    void setParameter(int index, float value) override;
    // Restarts the copies' read positions (spread mode: at a random point of the table).
    void start(int key, int velocity) override;
    // Always active: the oscillator sounds as long as its voice lives.
    bool isActive(bool mark) override;
    bool mayEnd() override { return false; }
    // Builds the tables of voice 0's instance if the build changed them.
    void finishBuild() override;

    bool ownsTables() const noexcept { return owner; }
    // Voice 0's instance: its per-note set (null in the other voices).
    const WavetableSet* noteTables() const noexcept { return ownNoteSet.get(); }
    // Read position of a copy (table samples, 0 .. the length of the table it last played).
    double readPosition(int copy) const noexcept { return position[copy]; }

    static const ModuleKindInfo kKind;

private:
    // The instance whose tables this one plays: itself, or voice 0's; null when there is none.
    SpectralOscillator* tableOwner() const noexcept;
    void rebuild() noexcept;
    void resetPositions() noexcept;
    // Pitch at a frame of the block (0 .. frames) in Hz: modulation, the voice's pitch and the
    // transposition, clamped to notes 0 .. 127.
    float pitchHz(int frame) const noexcept;
    // One copy's pass through one table during a block.
    struct TableRead {
        const Wavetable* table = nullptr;
        float* out = nullptr; // 2 x frames oversampled frames, added to
        float detuneHz = 0.0f;
        double start = 0.0;        // read position at the first frame
        int copy = -1;             // the copy whose position follows the pass; -1: none (a crossfade read)
        float* fadeInto = nullptr; // crossfade reads: the copy's output, faded over to this read
    };
    // The reads of a block: at most one per copy, and at most one crossfade read per copy.
    struct ReadList {
        TableRead reads[kCopies];
        int count = 0;
    };
    // Chooses copy c's table for the block, detuned by detuneHz and added into out (2 x frames
    // oversampled frames), moves the copy's position into that table and lists the read. In spread
    // mode, when the pitch crosses into the next note's table during the block, lists a read of that
    // table from the same phase into a crossfade channel too.
    void planCopy(SpectralOscillator& tables, int copy, float* out, float detuneHz, int frames,
                  ReadList& reads, ReadList& fades) noexcept;
    // Adds every listed read into its output, advancing the copies' positions.
    void playReads(const ReadList& list, int frames) noexcept;

    double position[kCopies] = {};
    double periodScale[kCopies] = {1.0, 1.0, 1.0, 1.0}; // period length of the table each copy last read
    int coarse = 0;                                     // semitones
    float fine = 0.0f;                                  // semitones
    HalfbandFilter decimator;
    SignalBuffer oversampled; // 2 channels: the copies at twice the rate
    SignalBuffer crossfade;   // 2 channels: the second table of a spread-mode crossfade, per copy
    bool owner = false;
    bool dirty = false; // voice 0's instance: the tables must be rebuilt from the program
    std::unique_ptr<WavetableSet> ownTableSet; // mip-mapped, 1024 samples, 11 levels
    std::unique_ptr<WavetableSet> ownNoteSet;  // per-note, 65536 samples, 128 notes
    std::unique_ptr<SpectrumChain> chain;
    int mode = 0;
    int stereo = 0;
    int unison = 0;
    float detune = 0.0f;       // Hz
    float detuneSpread = 0.0f; // Hz
    RandomGenerator startGenerator = RandomGenerator::fromIndex(1);
};

} // namespace tonegraph
