// Playable 16-bit tables made from a harmonic spectrum, for the spectral oscillator. Two kinds:
// - the mip-mapped set: 11 single-cycle tables of 1024, 512, ..., 1 samples, each holding the
//   harmonics below its own Nyquist limit, all rebuilt whenever the spectrum changes;
// - the per-note set: 128 tables of 65536 samples, one per note number, in which every harmonic is
//   spread over a band of neighbouring frequencies with random phases (a smooth, chorused texture).
//   They are computed lazily, the first time a note asks for its table after a spectrum change, and
//   their memory is reserved without being touched until then.
// Every table carries 24 guard samples on both sides, continuing it cyclically, so that the
// interpolating read never needs a wrap test.
#pragma once

#include "dsp/ReservedMemory.h"
#include "graph/SignalBuffer.h"
#include "modules/oscillators/SpectrumChain.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tonegraph {

struct Wavetable {
    std::int16_t* samples = nullptr; // sample 0; readable from index -guard to length + guard - 1
    int length = 0;                  // samples in one cycle of the table
    int guard = 0;                   // guard samples on each side
    int periods = 0;                 // periods of the fundamental in the table
    int periodLength = 0;            // length / periods: samples per period
    int index = 0;                   // mip level or note number
    bool dirty = false;              // per-note tables: must be regenerated before use
};

// How a per-note table spreads each harmonic. Set through the oscillator's parameters 8 .. 16.
struct SpreadSettings {
    int profile = 0;                 // spread profile: 0 Gaussian, 1 box, 2 inverted Gaussian, 3 single bin
    float bandwidth = 0.0f;          // width of each harmonic's band (a scale factor, about hertz)
    float bandwidthExponent = 0.0f;  // the width grows as (harmonic number)^this
    float bandwidthPerOctave = 0.0f; // widths grow by the factor 1 + this per octave above note 48;
                                     // at or below -1 nothing is spread (silent tables)
    int logHarmonics = 0;            // non-zero: widths grow with log2(k) + 1 instead of k
    float scatter = 0.0f;            // random displacement of each harmonic (relative frequency)
    float scatterExponent = 0.0f;    // growth of the displacement with log2(k) + 1
    int seed = 0;                    // seed of the displacement generator
    float stretch = 0.0f;            // inharmonic stretch: harmonic k moves by log2(k) x stretch + 1
};

constexpr int kSpreadProfileCount = 4;

// Whether profile names a spread profile (0 .. 3); if not and why is not null, *why says so. The
// song loader rejects other values; a set given one anyway spreads nothing (silent tables).
bool isValidSpreadProfile(int profile, std::string* why = nullptr);

// Adds amplitude spread around entry centre with width w to spectrum[0 .. count-1]:
// 0 Gaussian (A / w) exp(-(i - centre)^2 / (2 w^2)) over centre +- 3w; 1 box A / d over the d + 1
// entries of centre +- w (A on the one entry when d = 0); 2 inverted Gaussian, 1 - exp(...) over
// centre +- 3w scaled to a total of A; 3 single bin: A on entry trunc(centre). A band that lies
// outside the spectrum, has non-finite bounds, or (Gaussians) a width of zero adds nothing; neither
// does an unknown profile.
void addSpreadProfile(float* spectrum, int count, int profile, float amplitude, float centre,
                      float width) noexcept;

// The program-wide random phases of the per-note tables: tables T0 .. T10, drawn once from a fixed
// generator state. The odd entries of T(t) repeat the first half of T(t-1), so harmonics that line
// up between tables of different period lengths keep their phases. Only entries 0 .. 32767 are read
// and kept; the rest are drawn, to keep the sequence, and dropped.
struct RandomPhaseTables {
    static constexpr int kTables = 11;
    static constexpr int kLength = 32768;
    std::vector<float> phases[kTables]; // radians, 0 .. 2 pi
};
const RandomPhaseTables& randomPhaseTables();

class WavetableSet {
public:
    static constexpr int kGuard = 24;
    static constexpr int kNoteCount = 128;
    // The oscillator reads the tables at twice the audio rate.
    static constexpr double kOversampledRate = 88200.0;

    // size: a power of two; the length of table 0 of a mip-mapped set (1024: 11 tables) or of every
    // table of a per-note set (65536: 128 tables). Allocates everything the set will use; the
    // per-note tables are only reserved.
    WavetableSet(int size, bool perNote);
    WavetableSet(const WavetableSet&) = delete;
    WavetableSet& operator=(const WavetableSet&) = delete;

    // Hands the set a new spectrum (amplitudes and phases of harmonics 1 .. 256; more entries are
    // ignored). A mip-mapped set rebuilds all its tables now; a per-note set keeps the spectrum and
    // marks its tables dirty. A spectrum with a non-finite entry, or (mip-mapped) with no sound,
    // gives silent tables. No allocation: callable from the render path.
    void buildFromSpectrum(const Spectrum& spectrum) noexcept;

    // Table index (0 .. tableCount - 1), clamped; a dirty per-note table is generated first (one
    // 65536-point inverse transform and the spreading). No allocation.
    const Wavetable& tableFor(int index) noexcept;

    // The table to play a frequency with. Per-note: the note number of frequencyHz rounded down;
    // mip-mapped: the level L that holds frequencies from (sampleRate / size) x 2^L up to twice that.
    // Uses |frequencyHz| (a tiny positive value for 0 or NaN); the result is clamped to the set.
    int tableIndexFor(double frequencyHz, double sampleRate) const noexcept;

    int tableCount() const noexcept { return static_cast<int>(tables.size()); }
    int size() const noexcept { return tableSize; }
    bool isPerNote() const noexcept { return perNote; }
    // Resident bytes of the per-note tables' reserved memory (0 for a mip-mapped set).
    std::size_t residentTableBytes() const;

    SpreadSettings spread; // per-note sets only

private:
    void buildMipTables(const Spectrum& spectrum) noexcept;
    void generateNoteTable(Wavetable& table) noexcept;
    void spreadHarmonics(const Wavetable& table, double frequencyHz) noexcept;

    int tableSize;
    bool perNote;
    std::vector<Wavetable> tables;
    std::vector<std::complex<float>> bins;  // mip-mapped: the spectrum as complex bins
    std::vector<std::complex<double>> work; // input of the inverse transform
    SignalBuffer buffer;                    // output of the inverse transform
    Spectrum harmonics{kChainHarmonics};    // per-note: the last spectrum received
    std::vector<float> spreadSpectrum;      // per-note: amplitudes of bins 1 .. size / 2
    float peak = 0.0f;                      // per-note: level of every generated table
    ZeroArray<std::int16_t> mipStorage;
    std::unique_ptr<ReservedMemory> noteStorage;
};

} // namespace tonegraph
