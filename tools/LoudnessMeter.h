// Loudness of a stereo signal by ITU-R BS.1770 and EBU R 128, measured with libebur128: integrated
// loudness, loudness range, true peak, short-term and momentary loudness, what the signal loses when
// summed to mono, the correlation of its channels, and the integrated loudness of consecutive runs
// of rows (sections), so a mix can be read part by part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tonegraph {

// The loudness of one run of rows.
struct LoudnessSection {
    int firstRow = 0;
    int rows = 0;             // rows begun in the section (the last section may be cut short)
    long long firstFrame = 0; // where the section begins in the signal
    long long frames = 0;     // its length
    double loudness = 0.0;    // integrated loudness of the section's frames alone, LUFS; -inf when
                              // nothing passes the gates (silence, or shorter than 0.4 s)
};

class LoudnessMeter {
public:
    // sampleRate in Hz (the renders are 44100).
    explicit LoudnessMeter(int sampleRate = 44100);
    ~LoudnessMeter();
    LoudnessMeter(LoudnessMeter&&) noexcept;
    LoudnessMeter& operator=(LoudnessMeter&&) noexcept;

    // Also measures each run of rowsPerSection rows (>= 1) on its own; rowFrames (> 0) is the row
    // length in frames. A section begins at the first multiple of gridFrames (>= 1) at or after its
    // first row's time, rowFrames * firstRow: the sequencer starts rows on block boundaries, so
    // gridFrames is its block length. Call before adding frames.
    void measureSections(double rowFrames, int rowsPerSection, int gridFrames = 1);

    // Adds `count` interleaved stereo frames (left, right): floats with full scale at +-1, or 16-bit
    // samples with full scale at 32768.
    void add(const float* frames, std::size_t count);
    void add(const std::int16_t* frames, std::size_t count);

    long long frames() const noexcept;
    int sampleRate() const noexcept;

    // Integrated (gated) loudness of everything added, LUFS; -inf when nothing passes the gates.
    double integrated() const;
    // Loudness range, LU (the spread of the short-term loudness); 0 for a signal too short or silent.
    double loudnessRange() const;
    // True peak (the signal oversampled 4x), the larger of the two channels, dBTP; -inf for silence.
    double truePeak() const;
    // The largest sample of either channel, dBFS; -inf for silence.
    double samplePeak() const;
    // Loudness of the last 3 s (short-term) and of the last 0.4 s (momentary), LUFS.
    double shortTerm() const;
    double momentary() const;
    // Integrated loudness of the mono sum, (L + R) / 2 in both channels, LUFS.
    double monoSum() const;
    // What the signal loses when summed to mono: integrated() - monoSum(), dB. 0 when both channels
    // are the same, about 3 for unrelated channels of equal level, +inf when they cancel; 0 for
    // silence.
    double monoLoss() const;
    // Correlation of the channels, sum(L R) / sqrt(sum(L^2) sum(R^2)), -1..1; 0 when either is silent.
    double correlation() const;
    // The sections so far (see measureSections); the last one may still be growing.
    std::vector<LoudnessSection> sections() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

// One line of the whole signal's figures: integrated loudness, loudness range, true peak, mono loss
// and correlation.
std::string loudnessSummary(const LoudnessMeter& meter);

// The sections as a table, one line each: start time (minutes:seconds), rows, LUFS.
std::string sectionTable(const std::vector<LoudnessSection>& sections, int sampleRate);

} // namespace tonegraph
