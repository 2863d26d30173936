#include "tools/LoudnessMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace tonegraph {
namespace {

constexpr int kRate = 44100;
constexpr double kInf = std::numeric_limits<double>::infinity();

double dbOf(double amplitude) {
    return 20.0 * std::log10(amplitude);
}

// Interleaved stereo sines: left amplitude * sin(w n + phase), right amplitude * sin(w n + phase + shift).
std::vector<float> sines(double hz, double seconds, double leftAmplitude, double rightAmplitude,
                         double shiftRadians = 0.0, double phase = 0.0) {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> samples(2 * frames);
    const double w = 2.0 * std::numbers::pi * hz / kRate;
    for (std::size_t n = 0; n < frames; ++n) {
        samples[2 * n] = static_cast<float>(leftAmplitude * std::sin(w * n + phase));
        samples[2 * n + 1] = static_cast<float>(rightAmplitude * std::sin(w * n + phase + shiftRadians));
    }
    return samples;
}

void add(LoudnessMeter& meter, const std::vector<float>& samples) {
    meter.add(samples.data(), samples.size() / 2);
}

// BS.1770's scale is set so that a 997 Hz sine of peak amplitude A in one channel reads
// 20 log10(A) - 3.01 LUFS; the two channels' powers add, so the same sine in both reads 20 log10(A).
TEST(LoudnessMeter, SinesReadTheirClosedFormLoudness) {
    struct Case {
        double amplitude;
        bool bothChannels;
    };
    for (const Case c : {Case{1.0, true}, Case{1.0, false}, Case{0.1, true},
                         Case{std::pow(10.0, -23.0 / 20), true}, Case{0.01, false}}) {
        const double expected = dbOf(c.amplitude) - (c.bothChannels ? 0.0 : 3.0103);
        LoudnessMeter meter;
        add(meter, sines(997.0, 5.0, c.amplitude, c.bothChannels ? c.amplitude : 0.0));
        EXPECT_NEAR(meter.integrated(), expected, 0.1) << c.amplitude << " both " << c.bothChannels;
        EXPECT_NEAR(meter.shortTerm(), expected, 0.1);
        EXPECT_NEAR(meter.momentary(), expected, 0.1);
        EXPECT_NEAR(meter.loudnessRange(), 0.0, 0.1);
        EXPECT_EQ(meter.frames(), 5 * kRate);
    }
}

// Sixteen-bit frames have their full scale at 32768.
TEST(LoudnessMeter, SixteenBitFramesReadLikeFloats) {
    const std::vector<float> floats = sines(997.0, 3.0, 0.5, 0.25);
    std::vector<std::int16_t> pcm(floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i) {
        pcm[i] = static_cast<std::int16_t>(std::lround(floats[i] * 32768.0f));
    }
    LoudnessMeter meter;
    meter.add(pcm.data(), pcm.size() / 2);
    // Power 0.5^2 / 2 + 0.25^2 / 2 against the full-scale sine in both channels (power 1).
    EXPECT_NEAR(meter.integrated(), 10.0 * std::log10(0.125 + 0.03125), 0.1);
    EXPECT_NEAR(meter.samplePeak(), dbOf(0.5), 0.01);
}

// A sine at a quarter of the sample rate, 45 degrees off its zero crossings: every sample is
// +-0.707, the waveform between them reaches 1.0. The true peak is the larger channel's.
TEST(LoudnessMeter, TruePeakFindsThePeakBetweenTheSamples) {
    LoudnessMeter interSample;
    add(interSample, sines(kRate / 4.0, 1.0, 0.5, 1.0, 0.0, std::numbers::pi / 4));
    EXPECT_NEAR(interSample.samplePeak(), dbOf(std::sqrt(0.5)), 0.01);
    EXPECT_NEAR(interSample.truePeak(), 0.0, 0.3);

    // A slow sine: samples land on its peaks, and the true peak is the sample peak.
    LoudnessMeter slow;
    add(slow, sines(100.0, 1.0, 0.25, 0.5));
    EXPECT_NEAR(slow.samplePeak(), dbOf(0.5), 0.01);
    EXPECT_NEAR(slow.truePeak(), dbOf(0.5), 0.1);
}

TEST(LoudnessMeter, SilenceAndTooShortASignalHaveNoLoudness) {
    LoudnessMeter silent;
    silent.measureSections(1000.0, 4);
    add(silent, std::vector<float>(2 * 2 * kRate, 0.0f));
    EXPECT_EQ(silent.integrated(), -kInf);
    EXPECT_EQ(silent.truePeak(), -kInf);
    EXPECT_EQ(silent.samplePeak(), -kInf);
    EXPECT_EQ(silent.shortTerm(), -kInf);
    EXPECT_EQ(silent.loudnessRange(), 0.0);
    EXPECT_EQ(silent.monoLoss(), 0.0);
    EXPECT_EQ(silent.correlation(), 0.0);
    ASSERT_FALSE(silent.sections().empty());
    EXPECT_EQ(silent.sections().front().loudness, -kInf);

    // Gating blocks are 0.4 s long: 0.3 s of a loud sine holds none.
    LoudnessMeter brief;
    add(brief, sines(997.0, 0.3, 1.0, 1.0));
    EXPECT_EQ(brief.integrated(), -kInf);
    EXPECT_GT(brief.truePeak(), -0.1);
}

// Right lags left by a phase shift p: the mono sum (L + R) / 2 has the amplitude cos(p / 2) of
// either channel, so it loses -20 log10(cos(p / 2)) dB; the correlation is cos(p).
TEST(LoudnessMeter, MonoLossAndCorrelationFollowThePhaseBetweenTheChannels) {
    for (const double degrees : {0.0, 60.0, 90.0, 120.0, 150.0}) {
        const double shift = degrees * std::numbers::pi / 180.0;
        LoudnessMeter meter;
        add(meter, sines(997.0, 4.0, 0.5, 0.5, shift));
        EXPECT_NEAR(meter.monoLoss(), -dbOf(std::cos(shift / 2)), 0.05) << degrees;
        EXPECT_NEAR(meter.monoSum(), meter.integrated() - meter.monoLoss(), 1e-9);
        EXPECT_NEAR(meter.correlation(), std::cos(shift), 0.01) << degrees;
    }

    // Exact opposites cancel: nothing is left of the mono sum.
    std::vector<float> opposite = sines(997.0, 4.0, 0.5, 0.0);
    for (std::size_t n = 0; n < opposite.size(); n += 2) {
        opposite[n + 1] = -opposite[n];
    }
    LoudnessMeter cancelled;
    add(cancelled, opposite);
    EXPECT_EQ(cancelled.monoSum(), -kInf);
    EXPECT_EQ(cancelled.monoLoss(), kInf);
    EXPECT_NEAR(cancelled.correlation(), -1.0, 1e-6);
}

// Twenty seconds at one level, twenty at a level 10 dB lower: the short-term loudness spends
// nearly all its time at the two levels, so the range (10th to 95th percentile) is 10 LU.
TEST(LoudnessMeter, LoudnessRangeSpansTwoPlateaus) {
    LoudnessMeter meter;
    add(meter, sines(997.0, 20.0, 0.5, 0.5));
    add(meter, sines(997.0, 20.0, 0.5 / std::sqrt(10.0), 0.5 / std::sqrt(10.0)));
    EXPECT_NEAR(meter.loudnessRange(), 10.0, 0.3);
    // The last 3 s and 0.4 s are all at the lower level.
    EXPECT_NEAR(meter.shortTerm(), dbOf(0.5) - 10.0, 0.1);
    EXPECT_NEAR(meter.momentary(), dbOf(0.5) - 10.0, 0.1);
}

// Rows of 5512.5 frames, 8 to a section (exactly 1 s), sections moved up to blocks of 256 frames:
// section k begins at ceil(44100 k / 256) * 256, i.e. 0, 44288, 88320, 132352. Each section is a
// sine at its own level; the signal is fed in runs that do not line up with the sections.
TEST(LoudnessMeter, SectionsReadTheLevelOfEachRunOfRows) {
    const std::vector<long long> starts = {0, 44288, 88320, 132352};
    const std::vector<double> levels = {-10.0, -30.0, -20.0, -40.0};
    const long long end = 132352 + kRate / 2; // half a second into the fourth section
    const double w = 2.0 * std::numbers::pi * 997.0 / kRate;
    std::vector<float> samples(2 * static_cast<std::size_t>(end));
    std::size_t section = 0;
    for (long long n = 0; n < end; ++n) {
        section += section + 1 < starts.size() && n >= starts[section + 1];
        const auto value = static_cast<float>(std::pow(10.0, levels[section] / 20.0) * std::sin(w * n));
        samples[2 * n] = value;
        samples[2 * n + 1] = value;
    }
    LoudnessMeter meter;
    meter.measureSections(5512.5, 8, 256);
    for (std::size_t at = 0; at < samples.size() / 2; at += 777) {
        meter.add(samples.data() + 2 * at, std::min<std::size_t>(777, samples.size() / 2 - at));
    }
    const std::vector<LoudnessSection> sections = meter.sections();
    ASSERT_EQ(sections.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(sections[k].firstRow, static_cast<int>(8 * k));
        EXPECT_EQ(sections[k].firstFrame, starts[k]);
        EXPECT_EQ(sections[k].frames, (k < 3 ? starts[k + 1] : end) - starts[k]);
        EXPECT_NEAR(sections[k].loudness, levels[k], 0.1) << k;
    }
    // Rows 24..28 have begun by the end (row 28 at ceil(154350 / 256) * 256 = 154368, row 29 at 160000).
    EXPECT_EQ(sections[0].rows, 8);
    EXPECT_EQ(sections[3].rows, 5);
}

TEST(LoudnessMeter, SectionTableShowsStartRowsAndLoudness) {
    std::vector<LoudnessSection> sections(2);
    sections[0] = {0, 64, 0, 100, -23.04};
    sections[1] = {64, 3, static_cast<long long>(61.5 * kRate), 100, -kInf};
    EXPECT_EQ(sectionTable(sections, kRate), "    start  rows          LUFS\n"
                                             "  0:00.00  0-63         -23.0\n"
                                             "  1:01.50  64-66         -inf\n");
}

} // namespace
} // namespace tonegraph
