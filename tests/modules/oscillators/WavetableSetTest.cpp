#include "modules/oscillators/WavetableSet.h"

#include "dsp/Fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace tonegraph {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr float kQuarter = 1.570796f; // the quarter turn the tables add to every phase

Spectrum sawSpectrum(int harmonics = kChainHarmonics) {
    Spectrum spectrum;
    for (int k = 0; k < harmonics; ++k) {
        spectrum.amplitudes[k] = 1.0f / static_cast<float>(k + 1);
    }
    return spectrum;
}

// One cycle of n samples synthesised directly from the spectrum entries: entry k - 1 is harmonic
// k for k < n/2, entry n/2 - 1 the Nyquist term with half its cosine part; bins as the tables
// define them, (a cos(p + quarter), a sin(p + quarter)).
std::vector<long double> synthesise(const Spectrum& spectrum, int n) {
    std::vector<long double> cosTable(n);
    std::vector<long double> sinTable(n);
    for (int m = 0; m < n; ++m) {
        cosTable[m] = std::cos(2.0L * std::numbers::pi_v<long double> * m / n);
        sinTable[m] = std::sin(2.0L * std::numbers::pi_v<long double> * m / n);
    }
    std::vector<long double> out(n, 0.0L);
    if (n < 2) {
        return out;
    }
    auto re = [&](int e) {
        return static_cast<long double>(spectrum.amplitudes[e]) * std::cos(spectrum.phases[e] + kQuarter);
    };
    auto im = [&](int e) {
        return static_cast<long double>(spectrum.amplitudes[e]) * std::sin(spectrum.phases[e] + kQuarter);
    };
    if (n == 2) {
        out[0] = re(0);
        out[1] = -re(0);
        return out;
    }
    for (int k = 1; k < n / 2 && k - 1 < spectrum.count; ++k) {
        if (spectrum.amplitudes[k - 1] == 0.0f) {
            continue;
        }
        for (int j = 0; j < n; ++j) {
            const int m = static_cast<int>((1LL * j * k) % n);
            out[j] += re(k - 1) * cosTable[m] + im(k - 1) * sinTable[m];
        }
    }
    if (n / 2 - 1 < spectrum.count) {
        for (int j = 0; j < n; ++j) {
            out[j] += 0.5L * re(n / 2 - 1) * (j % 2 == 0 ? 1 : -1);
        }
    }
    return out;
}

// The mip levels the set should hold: direct synthesis at every length, scaled by level 0's peak
// to 32767 and saturated.
std::vector<std::vector<double>> expectedMipLevels(const Spectrum& spectrum) {
    std::vector<std::vector<double>> levels;
    long double peak = 0;
    for (int n = 1024; n >= 1; n /= 2) {
        const std::vector<long double> x = synthesise(spectrum, n);
        if (n == 1024) {
            for (long double v : x) {
                peak = std::max(peak, std::fabs(v));
            }
        }
        std::vector<double> level(n);
        for (int j = 0; j < n; ++j) {
            level[j] = std::clamp(static_cast<double>(x[j] / peak * 32767), -32767.0, 32767.0);
        }
        levels.push_back(level);
    }
    return levels;
}

void expectCyclicGuards(const Wavetable& table) {
    for (int i = -table.guard; i < table.length + table.guard; ++i) {
        const int wrapped = ((i % table.length) + table.length) % table.length;
        ASSERT_EQ(table.samples[i], table.samples[wrapped]) << "table " << table.index << " sample " << i;
    }
}

// |X[b]| of the table's samples, b = 0 .. length/2, by the FFT.
std::vector<double> magnitudes(const Wavetable& table) {
    std::vector<std::complex<double>> x(table.length);
    for (int j = 0; j < table.length; ++j) {
        x[j] = table.samples[j];
    }
    fftComplex(x.data(), table.length, FftDirection::Forward);
    std::vector<double> out(table.length / 2 + 1);
    for (int b = 0; b <= table.length / 2; ++b) {
        out[b] = std::abs(x[b]);
    }
    return out;
}

TEST(MipmappedSet, LevelsHoldTheHarmonicsBelowTheirNyquistLimit) {
    WavetableSet set(1024, false);
    ASSERT_EQ(set.tableCount(), 11);
    const Spectrum saw = sawSpectrum();
    set.buildFromSpectrum(saw);
    const std::vector<std::vector<double>> expected = expectedMipLevels(saw);
    for (int level = 0; level < 11; ++level) {
        const Wavetable& table = set.tableFor(level);
        ASSERT_EQ(table.length, 1024 >> level);
        EXPECT_EQ(table.periods, 1);
        EXPECT_EQ(table.periodLength, table.length);
        double worst = 0;
        for (int j = 0; j < table.length; ++j) {
            worst = std::max(worst, std::fabs(table.samples[j] - expected[level][j]));
        }
        // Truncation to 16 bits loses up to one step, float rounding a little more.
        EXPECT_LT(worst, 1.5) << "level " << level;
        expectCyclicGuards(table);
    }
    // The loudest sample of level 0 reaches full scale.
    const Wavetable& top = set.tableFor(0);
    const auto loudest =
        std::max_element(top.samples, top.samples + 1024,
                         [](std::int16_t a, std::int16_t b) { return std::abs(a) < std::abs(b); });
    EXPECT_GE(std::abs(*loudest), 32766);
}

TEST(MipmappedSet, SpectrumOfEachLevelStopsAtItsLimit) {
    // Measured on the tables themselves: bin k of the level of length n carries harmonic k of the
    // saw (1/k, at the full table's scale) for k below n/2 and up to 256, and nothing else: no
    // harmonic it leaves out folds back.
    WavetableSet set(1024, false);
    const Spectrum saw = sawSpectrum();
    set.buildFromSpectrum(saw);
    long double peak = 0;
    for (long double v : synthesise(saw, 1024)) {
        peak = std::max(peak, std::fabs(v));
    }
    for (int level = 0; level <= 8; ++level) {
        const Wavetable& table = set.tableFor(level);
        const int n = table.length;
        const std::vector<double> spectrum = magnitudes(table);
        for (int k = 1; k <= n / 2; ++k) {
            const double amplitude = k < n / 2 && k <= kChainHarmonics ? 1.0 / k : 0.0;
            const double expected = amplitude * 32767 / static_cast<double>(peak) * n / 2;
            // Each sample is off by less than one step (truncation), so no bin by more than n.
            EXPECT_NEAR(spectrum[k], expected, n) << "level " << level << " bin " << k;
        }
    }
}

TEST(MipmappedSet, ShortestLevelsAreTheRealPartOfTheFirstBinAndZero) {
    // With the phase -quarter turn, harmonic 1 is a cosine of amplitude 1 (the scale of level 0),
    // and the real part of bin 0 is 1: the two-sample level holds +-full scale (not the halved
    // Nyquist term of the longer levels); the one-sample level is 0.
    Spectrum cosine;
    cosine.amplitudes[0] = 1.0f;
    cosine.phases[0] = -kQuarter;
    WavetableSet set(1024, false);
    set.buildFromSpectrum(cosine);
    const Wavetable& two = set.tableFor(9);
    ASSERT_EQ(two.length, 2);
    EXPECT_GE(two.samples[0], 32766);
    EXPECT_LE(two.samples[1], -32766);
    expectCyclicGuards(two);
    const Wavetable& one = set.tableFor(10);
    for (int i = -one.guard; i < one.length + one.guard; ++i) {
        EXPECT_EQ(one.samples[i], 0);
    }
}

TEST(MipmappedSet, LevelsBeyondFullScaleSaturate) {
    // sin(50 x) + sin(150 x) / 6 peaks near 0.87; the 256-sample level keeps only harmonic 50, a
    // sine of peak 1, which at the full table's scale exceeds full scale by 15 %.
    Spectrum flatTop;
    flatTop.amplitudes[49] = 1.0f;
    flatTop.amplitudes[149] = 1.0f / 6.0f;
    WavetableSet set(1024, false);
    set.buildFromSpectrum(flatTop);
    const std::vector<std::vector<double>> expected = expectedMipLevels(flatTop);
    const Wavetable& level2 = set.tableFor(2);
    int saturated = 0;
    for (int j = 0; j < level2.length; ++j) {
        EXPECT_NEAR(level2.samples[j], expected[2][j], 1.5) << j;
        saturated += std::abs(level2.samples[j]) == 32767 ? 1 : 0;
    }
    EXPECT_GT(saturated, 0);
}

TEST(MipmappedSet, SilentOrBrokenSpectraGiveSilentTables) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int variant = 0; variant < 4; ++variant) {
        WavetableSet set(1024, false);
        set.buildFromSpectrum(sawSpectrum()); // something to overwrite
        Spectrum spectrum = variant == 0 ? Spectrum() : sawSpectrum();
        if (variant == 1) {
            spectrum.amplitudes[7] = nan;
        } else if (variant == 2) {
            spectrum.amplitudes[0] = inf;
        } else if (variant == 3) {
            spectrum.phases[3] = inf;
        }
        set.buildFromSpectrum(spectrum);
        for (int level = 0; level < set.tableCount(); ++level) {
            const Wavetable& table = set.tableFor(level);
            for (int i = -table.guard; i < table.length + table.guard; ++i) {
                ASSERT_EQ(table.samples[i], 0) << "variant " << variant << " level " << level;
            }
        }
    }
}

TEST(MipmappedSet, LevelIndexFollowsTheFrequency) {
    WavetableSet set(1024, false);
    const double base = 44100.0 / 1024; // 43.07 Hz: level L covers base 2^L .. base 2^(L+1)
    EXPECT_EQ(set.tableIndexFor(440.0, 44100.0), 3);
    for (int level = 0; level < 11; ++level) {
        const auto edge = static_cast<float>(base * std::pow(2.0, level));
        EXPECT_EQ(set.tableIndexFor(edge, 44100.0), level) << level;
        EXPECT_EQ(set.tableIndexFor(edge * 1.5, 44100.0), level) << level;
        if (level > 0) {
            EXPECT_EQ(set.tableIndexFor(edge * 0.99, 44100.0), level - 1) << level;
        }
    }
    EXPECT_EQ(set.tableIndexFor(10.0, 44100.0), 0);
    EXPECT_EQ(set.tableIndexFor(1e9, 44100.0), 10);
    EXPECT_EQ(set.tableIndexFor(-440.0, 44100.0), 3);
    EXPECT_EQ(set.tableIndexFor(0.0, 44100.0), 0);
    EXPECT_EQ(set.tableIndexFor(std::numeric_limits<double>::quiet_NaN(), 44100.0), 0);
    EXPECT_EQ(set.tableIndexFor(std::numeric_limits<double>::infinity(), 44100.0), 10);
}

TEST(NoteSet, IndexOfEveryExactNotePitchIsThatNote) {
    // A pitch computed from a whole note number, in float or in double, chooses that note's table;
    // a cent below chooses the one below.
    WavetableSet set(65536, true);
    for (int note = 0; note < 128; ++note) {
        const float inFloat = 440.0f * std::pow(2.0f, static_cast<float>(note - 69) / 12.0f);
        const double inDouble = 440.0 * std::pow(2.0, (note - 69) / 12.0);
        EXPECT_EQ(set.tableIndexFor(inFloat, 44100.0), note) << note;
        EXPECT_EQ(set.tableIndexFor(inDouble, 44100.0), note) << note;
        EXPECT_EQ(set.tableIndexFor(inDouble * std::pow(2.0, 0.5 / 12), 44100.0), note) << note;
        if (note > 0) {
            EXPECT_EQ(set.tableIndexFor(inDouble * std::pow(2.0, -0.01 / 12), 44100.0), note - 1) << note;
        }
    }
    EXPECT_EQ(set.tableIndexFor(1.0, 44100.0), 0);
    EXPECT_EQ(set.tableIndexFor(30000.0, 44100.0), 127);
}

TEST(NoteSet, TableLayoutFollowsTheNotePeriod) {
    struct LayoutCase {
        int note;
        int periodLength;
        int periods;
    };
    // Samples per period at 88200 Hz, rounded down to a power of two, at most 1024:
    // note 69: 200.45 -> 128; note 0: 10789 -> 1024; note 127: 7.03 -> 4; note 60: 337.2 -> 256.
    const LayoutCase cases[] = {
        {69, 128, 512}, {0, 1024, 64}, {127, 4, 16384}, {60, 256, 256}, {36, 1024, 64}};
    WavetableSet set(65536, true);
    ASSERT_EQ(set.tableCount(), 128);
    for (const LayoutCase& c : cases) {
        const Wavetable& table = set.tableFor(c.note);
        EXPECT_EQ(table.length, 65536);
        EXPECT_EQ(table.periodLength, c.periodLength) << c.note;
        EXPECT_EQ(table.periods, c.periods) << c.note;
    }
}

// A per-note set with one Gaussian band per harmonic and no scatter or stretch.
struct NoteSetFixture : ::testing::Test {
    WavetableSet set{65536, true};
    void SetUp() override {
        set.spread.profile = 0;
        set.spread.bandwidth = 5.0f;
    }
    // The band width the settings give harmonic k of a note, in bins, written from its definition.
    double expectedWidth(int note, int k) {
        const double f = 440.0 * std::pow(2.0, (note - 69) / 12.0);
        const Wavetable& table = set.tableFor(note);
        const double x = set.spread.logHarmonics != 0 ? std::log2(k) + 1 : k;
        const double widening = std::pow(1.0 + set.spread.bandwidthPerOctave, (note - 48) / 12.0);
        return std::pow(x, set.spread.bandwidthExponent) / f / std::pow(2.0, (note % 12) / 12.0) *
                   set.spread.bandwidth * table.periods * widening +
               0.5;
    }
};

TEST_F(NoteSetFixture, TablesAreComputedAndBackedOnlyWhenFirstAskedFor) {
    EXPECT_EQ(set.residentTableBytes(), 0u);
    set.buildFromSpectrum(sawSpectrum(8));
    EXPECT_EQ(set.residentTableBytes(), 0u); // nothing is computed yet
    const Wavetable& table = set.tableFor(60);
    const std::size_t oneTable = set.residentTableBytes();
    // One table and its guards, in whole pages.
    EXPECT_GE(oneTable, 65536u * 2);
    EXPECT_LE(oneTable, 65536u * 2 + 2 * ReservedMemory::pageSize() + 4096);
    EXPECT_FALSE(table.dirty);
    set.tableFor(60); // already computed
    EXPECT_EQ(set.residentTableBytes(), oneTable);
    set.tableFor(100);
    EXPECT_EQ(set.residentTableBytes(), 2 * oneTable);
    expectCyclicGuards(table);
    // A new spectrum makes every table dirty again.
    set.buildFromSpectrum(sawSpectrum(2));
    EXPECT_EQ(set.residentTableBytes(), 2 * oneTable);
}

TEST_F(NoteSetFixture, TablesAreSilentUntilASpectrumArrives) {
    const Wavetable& before = set.tableFor(60);
    EXPECT_FALSE(before.dirty);
    for (int j = -before.guard; j < before.length + before.guard; ++j) {
        ASSERT_EQ(before.samples[j], 0);
    }
}

TEST_F(NoteSetFixture, AHarmonicBecomesAGaussianBandAroundItsBin) {
    Spectrum single;
    single.amplitudes[0] = 1.0f;
    set.buildFromSpectrum(single);
    const int note = 69; // 512 periods: harmonic 1 at bin 512
    const Wavetable& table = set.tableFor(note);
    const std::vector<double> spectrum = magnitudes(table);
    const double width = expectedWidth(note, 1);
    ASSERT_NEAR(width, 5 * 512 / 440.0 / std::pow(2.0, 0.75) + 0.5, 1e-9); // about 3.96 bins
    double total = 0;
    double near = 0;
    for (int b = 1; b < static_cast<int>(spectrum.size()); ++b) {
        const double energy = spectrum[b] * spectrum[b];
        total += energy;
        near += std::abs(b - 512) <= 4 * width ? energy : 0.0;
    }
    EXPECT_GT(near / total, 0.9999);
    for (int b = 512 - static_cast<int>(2 * width); b <= 512 + static_cast<int>(2 * width); ++b) {
        const double d = b - 512;
        EXPECT_NEAR(spectrum[b] / spectrum[512], std::exp(-d * d / (2 * width * width)), 0.005) << b;
    }
    // Normalised to full scale.
    const auto loudest =
        std::max_element(table.samples, table.samples + table.length,
                         [](std::int16_t a, std::int16_t b) { return std::abs(a) < std::abs(b); });
    EXPECT_GE(std::abs(*loudest), 32766);
    expectCyclicGuards(table);
}

// Energy and mean bin of the band around centreBin, within +-halfWidth bins.
struct Band {
    double energy = 0;
    double centre = 0;
    double spread = 0; // standard deviation of the energy over the bins
};

Band measureBand(const std::vector<double>& spectrum, double centreBin, double halfWidth) {
    Band band;
    double first = 0;
    double second = 0;
    const int lo = std::max(1, static_cast<int>(centreBin - halfWidth));
    const int hi =
        std::min(static_cast<int>(spectrum.size()) - 1, static_cast<int>(centreBin + halfWidth) + 1);
    for (int b = lo; b <= hi; ++b) {
        const double e = spectrum[b] * spectrum[b];
        band.energy += e;
        first += e * b;
        second += e * b * b;
    }
    band.centre = first / band.energy;
    band.spread = std::sqrt(second / band.energy - band.centre * band.centre);
    return band;
}

TEST_F(NoteSetFixture, HarmonicsKeepTheirShareOfEnergyAndWidenWithTheExponent) {
    set.spread.bandwidthExponent = 1.0f; // band width grows with k
    set.buildFromSpectrum(sawSpectrum(4));
    const int note = 69;
    const std::vector<double> spectrum = magnitudes(set.tableFor(note));
    double total = 0;
    for (std::size_t b = 1; b < spectrum.size(); ++b) {
        total += spectrum[b] * spectrum[b];
    }
    double inBands = 0;
    std::vector<Band> bands;
    for (int k = 1; k <= 4; ++k) {
        const double width = expectedWidth(note, k);
        bands.push_back(measureBand(spectrum, 512.0 * k, 4 * width));
        inBands += bands.back().energy;
        EXPECT_NEAR(bands.back().centre, 512.0 * k, 0.05 * width) << k;
        // Amplitudes exp(-d^2 / 2w^2) carry energy exp(-d^2 / w^2): standard deviation w / sqrt 2.
        EXPECT_NEAR(bands.back().spread, width / std::sqrt(2.0), 0.05 * width) << k;
    }
    EXPECT_GT(inBands / total, 0.999);
    // A band of amplitude A / w carries energy proportional to A^2 / w: harmonic k (A = 1/k,
    // w about k w1) has 1/k^3 of the first one's energy.
    for (int k = 2; k <= 4; ++k) {
        const double expectedRatio =
            (1.0 / (k * k)) / expectedWidth(note, k) / (1.0 / expectedWidth(note, 1));
        EXPECT_NEAR(bands[k - 1].energy / bands[0].energy, expectedRatio, 0.03 * expectedRatio) << k;
    }
}

TEST_F(NoteSetFixture, StretchMovesUpperHarmonicsOutwards) {
    set.spread.stretch = 0.1f; // harmonic k moves by the factor 0.1 log2(k) + 1
    set.buildFromSpectrum(sawSpectrum(4));
    const std::vector<double> spectrum = magnitudes(set.tableFor(69));
    for (int k = 1; k <= 4; ++k) {
        const double bin = 512.0 * k * (0.1 * std::log2(k) + 1.0);
        EXPECT_NEAR(measureBand(spectrum, bin, 4 * expectedWidth(69, k)).centre, bin, 0.5) << k;
    }
}

TEST_F(NoteSetFixture, TheHighestNoteSpreadsOnlyWhatFits) {
    // Note 127: 4 samples per period, 16384 periods. Harmonic 1 sits on bin 16384, harmonic 2 on the
    // Nyquist bin (its cosine part only), harmonics 3 and 4 beyond the table: they add nothing.
    set.spread.profile = 3; // single bins
    set.buildFromSpectrum(sawSpectrum(8));
    const std::vector<double> spectrum = magnitudes(set.tableFor(127));
    double total = 0;
    for (std::size_t b = 1; b < spectrum.size(); ++b) {
        total += spectrum[b] * spectrum[b];
    }
    const double atHarmonics = spectrum[16384] * spectrum[16384] + spectrum[32768] * spectrum[32768];
    EXPECT_GT(atHarmonics / total, 0.999);
}

TEST_F(NoteSetFixture, SettingsWithoutAFiniteBandSpreadNothing) {
    struct Faulty {
        const char* what;
        float bandwidth;
        float exponent;
        float perOctave;
        int profile;
    };
    const Faulty cases[] = {
        {"growth per octave -1", 5, 0, -1, 0},
        {"growth per octave -3", 5, 0, -3, 1},
        {"unknown profile", 5, 0, 0, 4},
        {"negative profile", 5, 0, 0, -1},
        {"infinite bandwidth", std::numeric_limits<float>::infinity(), 0, 0, 0},
    };
    for (const Faulty& c : cases) {
        WavetableSet faulty(65536, true);
        faulty.spread.bandwidth = c.bandwidth;
        faulty.spread.bandwidthExponent = c.exponent;
        faulty.spread.bandwidthPerOctave = c.perOctave;
        faulty.spread.profile = c.profile;
        faulty.buildFromSpectrum(sawSpectrum(16));
        for (int note : {20, 50, 60, 64, 100}) {
            const Wavetable& table = faulty.tableFor(note);
            for (int j = -table.guard; j < table.length + table.guard; ++j) {
                ASSERT_EQ(table.samples[j], 0) << c.what << ", note " << note;
            }
        }
    }
}

TEST_F(NoteSetFixture, ZeroBandwidthTimesAnInfiniteWidthKeepsOnlyTheFiniteBands) {
    // Bandwidth 0 with a huge exponent: harmonic 1 has the width 1^e x 0 + 0.5, every higher one
    // 0 x infinity, not a number: only harmonic 1 sounds.
    set.spread.bandwidth = 0.0f;
    set.spread.bandwidthExponent = 200.0f;
    set.buildFromSpectrum(sawSpectrum(4));
    const std::vector<double> spectrum = magnitudes(set.tableFor(69));
    double total = 0;
    for (std::size_t b = 1; b < spectrum.size(); ++b) {
        total += spectrum[b] * spectrum[b];
    }
    EXPECT_GT(total, 0);
    EXPECT_GT(measureBand(spectrum, 512, 4).energy / total, 0.999);
}

TEST_F(NoteSetFixture, BrokenSpectrumGivesSilentTables) {
    Spectrum broken = sawSpectrum(8);
    broken.amplitudes[3] = std::numeric_limits<float>::quiet_NaN();
    set.buildFromSpectrum(broken);
    const Wavetable& table = set.tableFor(60);
    for (int j = 0; j < table.length; ++j) {
        ASSERT_EQ(table.samples[j], 0);
    }
}

TEST(SpreadProfiles, EachProfileOnATableOfCases) {
    struct ProfileCase {
        const char* what;
        int profile;
        float centre;
        float width;
        std::vector<std::pair<int, double>> expected; // entries that receive something, and how much
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const ProfileCase cases[] = {
        {"box of width 0.5 on an entry", 1, 100, 0.5f, {{99, 1.0}, {100, 1.0}, {101, 1.0}}},
        {"box of no width on an entry", 1, 100, 0, {{100, 2.0}}},
        {"box of no width between entries", 1, 100.5f, 0, {{100, 2.0}, {101, 2.0}}},
        {"box of no width at the top", 1, 32767, 0, {{32767, 2.0}}},
        {"box reaching below zero", 1, -0.5f, 0.5f, {{0, 2.0}}},
        {"box entirely below", 1, -10, 2, {}},
        {"box entirely above", 1, 32800, 2, {}},
        {"box with a NaN width", 1, 100, nan, {}},
        {"single bin", 3, 5.7f, 100, {{5, 2.0}}},
        {"single bin just below zero", 3, -0.5f, 0, {{0, 2.0}}},
        {"single bin at -1", 3, -1, 0, {}},
        {"single bin past the end", 3, 32768, 0, {}},
        {"single bin at NaN", 3, nan, 0, {}},
        {"Gaussian with an infinite centre", 0, inf, 2, {}},
        {"Gaussian of no width", 0, 100, 0, {}},
        {"Gaussian with a NaN width", 0, 100, nan, {}},
        {"inverted Gaussian of no width", 2, 100, 0, {}},
        {"unknown profile", 4, 100, 2, {}},
    };
    constexpr int count = 32768;
    for (const ProfileCase& c : cases) {
        std::vector<float> spectrum(count, 0.0f);
        addSpreadProfile(spectrum.data(), count, c.profile, 2.0f, c.centre, c.width);
        std::vector<double> expected(count, 0.0);
        for (const auto& [entry, value] : c.expected) {
            expected[entry] = value;
        }
        for (int i = 0; i < count; ++i) {
            ASSERT_NEAR(spectrum[i], expected[i], 1e-6) << c.what << ", entry " << i;
        }
    }
}

TEST(SpreadProfiles, GaussiansAddTheirAmplitudeOverTheirRange) {
    constexpr int count = 32768;
    // Gaussian: (A / w) exp(-d^2 / 2w^2) over +-3w sums to about A sqrt(2 pi) (erf(3 / sqrt 2) of it).
    std::vector<float> gaussian(count, 0.0f);
    addSpreadProfile(gaussian.data(), count, 0, 1.0f, 1000.25f, 20.0f);
    double sum = 0;
    for (float v : gaussian) {
        sum += v;
    }
    EXPECT_NEAR(sum, std::sqrt(2 * kPi) * std::erf(3 / std::sqrt(2.0)), 2e-3);
    EXPECT_EQ(gaussian[1000 - 61], 0.0f); // beyond 3w
    // Inverted Gaussian: a notch at the centre, the amplitude spread to a total of A.
    std::vector<float> notch(count, 0.0f);
    addSpreadProfile(notch.data(), count, 2, 3.0f, 5000.0f, 10.0f);
    sum = 0;
    for (float v : notch) {
        sum += v;
    }
    EXPECT_NEAR(sum, 3.0, 1e-4);
    EXPECT_EQ(notch[5000], 0.0f);
    EXPECT_GT(notch[5029], notch[5010]);
    // A Gaussian over the lower edge keeps only its part inside.
    std::vector<float> edge(count, 0.0f);
    addSpreadProfile(edge.data(), count, 0, 1.0f, 2.0f, 4.0f);
    EXPECT_NEAR(edge[0], 0.25 * std::exp(-4.0 / 32), 1e-6);
    EXPECT_NEAR(edge[14], 0.25 * std::exp(-144.0 / 32), 1e-6);
}

TEST(SpreadProfiles, ProfileCheckNamesTheBadValue) {
    for (int profile = 0; profile < 4; ++profile) {
        EXPECT_TRUE(isValidSpreadProfile(profile));
    }
    std::string why;
    EXPECT_FALSE(isValidSpreadProfile(7, &why));
    EXPECT_NE(why.find('7'), std::string::npos);
    EXPECT_FALSE(isValidSpreadProfile(-1));
}

TEST(RandomPhaseTables, DrawnFromTheFixedStateAndNestedByOctave) {
    const RandomPhaseTables& tables = randomPhaseTables();
    // T0[0] and T0[1]: the first two draws from the state 4266691386, (m / 2^23) 2 pi.
    std::uint32_t state = 4266691386u;
    for (int i = 0; i < 2; ++i) {
        state = state * 1234567u + 890123u;
        EXPECT_NEAR(tables.phases[0][i], (state & 0x7FFFFF) / 8388608.0 * 2 * kPi, 1e-6) << i;
    }
    for (int t = 0; t < RandomPhaseTables::kTables; ++t) {
        ASSERT_EQ(tables.phases[t].size(), static_cast<std::size_t>(RandomPhaseTables::kLength));
        for (int i = 0; i < RandomPhaseTables::kLength; ++i) {
            ASSERT_GE(tables.phases[t][i], 0.0f);
            ASSERT_LE(tables.phases[t][i], static_cast<float>(2 * kPi));
            if (t > 0 && i % 2 == 1) {
                ASSERT_EQ(tables.phases[t][i], tables.phases[t - 1][i / 2]) << t << " " << i;
            }
        }
        if (t > 0) {
            EXPECT_NE(tables.phases[t][0], tables.phases[t - 1][0]);
        }
    }
}

} // namespace
} // namespace tonegraph
