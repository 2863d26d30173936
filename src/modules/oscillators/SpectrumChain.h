// The spectrum program of the spectral oscillator: a chain of seven stages, each applying one of 28
// operators to the harmonic spectrum of the stage before (adding series, partials and copies,
// thinning, tilting, shaping with gains in dB, randomising with seeded generators), so that a whole
// spectrum is described by a few numbers. A stage whose arguments are out of range (see
// isValidStage) acts as the identity.
#pragma once

#include "dsp/Allocate.h"
#include "dsp/RandomGenerator.h"

#include <array>
#include <string>

namespace tonegraph {

constexpr int kChainHarmonics = 256; // entries of a chain spectrum: harmonics 1 .. 256
constexpr int kChainStages = 7;
constexpr int kSpectrumOperatorCount = 28;

// What a spectrum operator does, as the module reference tells a song author: its name in song
// files, one line on its effect, and what each argument means to it ("unused" where it ignores one).
struct SpectrumOperatorInfo {
    const char* name; // lowerCamelCase, the value name song files write for a stage's operator
    const char* summary;
    const char* a;
    const char* b;
    const char* c;
};

// The operators by index; 0 (none) is the identity.
extern const std::array<SpectrumOperatorInfo, kSpectrumOperatorCount> kSpectrumOperators;
// Their names alone, in the same order: the choices of the stage operator parameters.
extern const std::array<const char*, kSpectrumOperatorCount> kSpectrumOperatorNames;
// How the stages make a spectrum, in a few sentences for the module reference.
extern const char* const kSpectrumProgramSummary;

// Amplitudes and phases (radians) of harmonics 1 .. count: entry k is harmonic k + 1. Zero-filled.
class Spectrum {
public:
    explicit Spectrum(int entries = kChainHarmonics)
        : count(entries), amplitudes(allocateArray<float>(entries)), phases(allocateArray<float>(entries)) {}

    int count;
    ZeroArray<float> amplitudes;
    ZeroArray<float> phases;
};

// Whether a stage with operator index op and arguments a, b, c (as the song gives them) can run on
// a chain spectrum. False for an index outside 0 .. 27 and for arguments that would index outside
// the spectrum, divide by zero, loop without end or convert a non-number to an integer; then, when
// why is not null, *why says which argument is wrong and what it must be. With why null it does not
// allocate, so the render path may call it. The song loader rejects such stages with this message;
// the chain skips them.
bool isValidStage(int op, float a, float b, float c, std::string* why = nullptr);

// One stage: applies operator op to src, writing dst, and returns the spectrum the next stage reads
// (dst, or src itself for operator 0 and for a stage that is not valid). src and dst are distinct
// spectra of kChainHarmonics entries. Operators that copy src first copy its phases too; none changes
// a phase otherwise.
const Spectrum& applySpectrumOperator(int op, const Spectrum& src, Spectrum& dst, float a, float b,
                                      float c) noexcept;

// A standard normal value from two draws u1, u2 in [0, 1) of the generator (Box-Muller, first draw
// under the logarithm): cos(2 pi u2) sqrt(-2 ln u1), in float. u1 = 0 (the generator's smallest
// value) is taken as 2^-24, so the result stays finite (|value| <= 5.77).
float standardNormal(RandomGenerator& generator) noexcept;

class SpectrumChain {
public:
    // Runs the stages in order from the source spectrum (which stays zero) and returns the last
    // stage's result, one of the chain's own spectra, valid until the next evaluation. The random
    // operators reseed on every run, so the same program always gives the same spectrum.
    const Spectrum& evaluate() noexcept;

    int operators[kChainStages] = {};      // operator index of each stage; 0 = identity
    float arguments[kChainStages][3] = {}; // a, b, c of each stage

private:
    Spectrum stageOutputs[kChainStages];
    Spectrum source;
};

} // namespace tonegraph
