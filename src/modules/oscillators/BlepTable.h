// The band-limited step table: a minimum-phase band-limited unit step, oversampled 64 times and
// just over 32 output samples long, stored as its residual against an ideal step. An oscillator
// adds the residual, scaled by the height of a jump, after each jump of its naive waveform; being
// minimum phase, the whole correction lies after the jump, so it costs no look-ahead.
#pragma once

#include <array>

namespace tonegraph {

struct BlepTable {
    static constexpr int kLength = 2049;     // points of the step
    static constexpr int kOversampling = 64; // table points per output sample
    static constexpr int kCentre = 1024;     // centre of the windowed sinc the step is made from

    int length = 0;
    // residual[n] = 1 - step(n) for n = 0 .. kLength - 1, point n lying n / 64 output samples after
    // the jump; residual[0] = 1, residual[kLength - 1] = 0, and one extra 0 at the end.
    std::array<float, kLength + 1> residual{};
};

// Computes the table: a Blackman-windowed sinc with a zero crossing every 64 points, made minimum
// phase through its folded real cepstrum, integrated and normalised to run from 0 to 1. All
// intermediate values are double precision. Takes a few tens of milliseconds.
void buildBlepTable(BlepTable& table);

// The program-wide table, built on the first call (the first instrument makes that call at start-up,
// before any audio is rendered) and read-only afterwards.
const BlepTable& blepTable();

// The minimum-phase sequence with the same DFT magnitude as impulse[0 .. count): the log magnitude's
// real cepstrum folded onto its causal half, exponentiated and transformed back, all with direct
// DFTs of length count (count >= 2; odd or even). Magnitudes of exactly zero are treated as 1e-15 of
// the largest one so that their logarithm stays finite.
void minimumPhaseImpulse(const double* impulse, double* out, int count);

} // namespace tonegraph
