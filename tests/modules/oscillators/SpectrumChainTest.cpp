/*
 * Tests each spectrum operator against a table of hand-written expected spectra, then the validity
 * checks, determinism of the random operators, the normal-distribution helper and the ordered
 * evaluation of a SpectrumChain. Each table case builds an input, lets its expect lambda turn a
 * copy of that input into the expected output, then applies the operator from a source Spectrum
 * into a separate destination and compares entry by entry. Random cases rebuild the generator's
 * draws independently through uniformDraws, so expected data never calls the code under test.
 * Rejected stages are expected to behave as the identity: the source comes back and the
 * destination is untouched.
 */
#include "modules/oscillators/SpectrumChain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace tonegraph {
namespace {

// Several cases hard-code entries up to 255 and use 256 as "the whole spectrum", so the table
// assumes n is 256.
constexpr int n = kChainHarmonics;

// Converts decibels to a linear amplitude factor: 0 dB gives 1, +6 dB about 1.995, -6 dB about
// 0.501.
double gainOf(double db) {
    return std::pow(10.0, db / 20.0);
}

// The uniform draws u = (next + 1) / 2 of a generator seeded by index, written from the
// generator's formula: the low 23 bits m of each new state give m / 2^23.
std::vector<double> uniformDraws(std::uint32_t seedIndex, int count) {
    // Seeding through seedFromIndex makes these draws line up with the generator an operator
    // builds from the same index argument.
    std::uint32_t state = RandomGenerator::seedFromIndex(seedIndex);
    std::vector<double> draws;
    for (int i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps, so this is the linear congruential step modulo 2^32.
        state = state * 1234567u + 890123u;
        // 0x7FFFFF keeps the low 23 bits and 8388608 is 2^23, so each draw lies in [0, 1); a state
        // with zero low bits gives exactly 0.
        draws.push_back(static_cast<double>(state & 0x7FFFFF) / 8388608.0);
    }
    return draws;
}

// An input with distinct, positive amplitudes.
std::vector<double> sampleInput() {
    std::vector<double> input(n);
    for (int i = 0; i < n; ++i) {
        // The sine term stays within ±0.25 and the ramp is non-negative, so every value is at
        // least 0.25; entry 0 is exactly 0.5.
        input[i] = 0.5 + 0.25 * std::sin(0.7 * i) + i / 512.0;
    }
    return input;
}

// Narrows to float; values must hold at least n entries.
void load(Spectrum& spectrum, const std::vector<double>& values) {
    for (int i = 0; i < n; ++i) {
        spectrum.amplitudes[i] = static_cast<float>(values[i]);
    }
}

// One table row: op and the three arguments are passed straight to the operator, and expect edits
// a copy of the input into the expected result, also receiving the untouched input for cases that
// read other positions.
struct OperatorCase {
    const char* what;
    int op;
    float a, b, c;
    bool zeroInput; // start from silence instead of the sample input
    std::function<void(std::vector<double>& out, const std::vector<double>& in)> expect;
    double tolerance; // relative to the largest expected magnitude
};

// Additive operators are written as += on the input copy, replacing ones as = or *=, so entries an
// operator must leave alone simply keep the input value.
std::vector<OperatorCase> operatorCases() {
    using V = std::vector<double>;
    return {
        {"saw from silence", 1, 0, 0, 0, true,
         [](V& out, const V&) {
             for (int i = 0; i < n; ++i) {
                 // Entry i is harmonic i + 1, so entry 0 gets 1, entry 1 gets 1/2.
                 out[i] = 1.0 / (i + 1);
             }
         },
         1e-6},
        {"series from 3 at -6 dB", 1, 3.7f, -6, 0, false,
         [](V& out, const V&) {
             // The expected data treat the start 3.7 as entry 3: entry 3 gets the full gain, entry
             // 4 half of it, and entries 0 to 2 are unchanged.
             for (int i = 3; i < n; ++i) {
                 out[i] += gainOf(-6) / (i - 2);
             }
         },
         1e-6},
        {"square from silence", 2, 0, 0, 0, true,
         [](V& out, const V&) {
             for (int i = 0; i < n; ++i) {
                 // Only odd harmonics counting from 1, which are the even entries 0, 2, 4, ...
                 out[i] = i % 2 == 0 ? 1.0 / (i + 1) : 0.0;
             }
         },
         1e-6},
        {"every third from 1", 3, 1, 0, 0, false,
         [](V& out, const V&) {
             for (int i = 1; i < n; i += 3) {
                 // The denominator is the entry index itself, not the distance from the start:
                 // entries 1, 4, 7 get 1, 1/4, 1/7.
                 out[i] += 1.0 / i;
             }
         },
         1e-6},
        {"partial at 10, +6 dB", 4, 10, 6, 0, false, [](V& out, const V&) { out[10] += gainOf(6); }, 1e-6},
        {"partial at the last entry", 4, 255, 0, 0, false, [](V& out, const V&) { out[255] += 1.0; }, 1e-6},
        {"keep every 4th from 3", 5, 3, 4, 0, false,
         [](V& out, const V&) {
             for (int i = 3; i < n; ++i) {
                 // Kept entries are 3, 7, 11, ...; entries below 3 are not affected. No arithmetic
                 // is involved, hence tolerance 0.
                 if ((i - 3) % 4 != 0) {
                     out[i] = 0;
                 }
             }
         },
         0},
        {"drop every 4th from 3", 6, 3, 4, 0, false,
         [](V& out, const V&) {
             // Entries 3, 7, 11, ... are zeroed and all others keep their input.
             for (int i = 3; i < n; i += 4) {
                 out[i] = 0;
             }
         },
         0},
        {"random scale, seed 5", 7, 5, 0, 0, false,
         [](V& out, const V&) {
             // One draw per entry in entry order, all from the seed given as a.
             const V u = uniformDraws(5, n);
             for (int i = 0; i < n; ++i) {
                 out[i] *= u[i];
             }
         },
         1e-6},
        {"random gain, seed 5, 12 dB", 8, 5, -12, 0, false,
         [](V& out, const V&) {
             const V u = uniformDraws(5, n);
             for (int i = 0; i < n; ++i) {
                 // b is the maximum cut in dB: a draw of 0.5 gives -6 dB.
                 out[i] *= gainOf(-12 * u[i]);
             }
         },
         1e-5},
        {"tilt -2 dB per octave", 9, 0, -2, 0, false,
         [](V& out, const V&) {
             for (int i = 0; i < n; ++i) {
                 // log2(i + 1) counts octaves above the fundamental: entry 1 drops 2 dB, entry 3
                 // drops 4 dB, entry 0 is unchanged.
                 out[i] *= gainOf(-2 * std::log2(i + 1.0));
             }
         },
         1e-5},
        {"tilt above 7", 9, 7, 3, 0, false,
         [](V& out, const V&) {
             for (int i = 7; i < n; ++i) {
                 // The reference is log2(8) = 3, the octave of entry 7, so entry 7 is unchanged
                 // and entry 15 gains 3 dB; entries below 7 are untouched.
                 out[i] *= gainOf(3 * (std::log2(i + 1.0) - 3));
             }
         },
         1e-5},
        {"constant from 250", 10, 250, 0, 0, false,
         [](V& out, const V&) {
             for (int i = 250; i < n; ++i) {
                 // Adds 1 to entries 250 through the last, on top of the input.
                 out[i] += 1.0;
             }
         },
         1e-6},
        {"shifted copy by 2", 11, 2, 0, 0, false,
         [](V& out, const V& in) {
             for (int i = 2; i < n; ++i) {
                 // Reads from the untouched input, so shifted values never cascade; entries 0 and
                 // 1 stay as they were.
                 out[i] += in[i - 2];
             }
         },
         1e-6},
        {"stretched copy by 3", 12, 3, -6, 0, false,
         [](V& out, const V& in) {
             // in[j] lands on 3 (j + 1) at -6 dB: in[0] on 3, in[1] on 6, up to the last multiple
             // of 3 below n.
             for (int j = 0; 3 * (j + 1) < n; ++j) {
                 out[3 * (j + 1)] += gainOf(-6) * in[j];
             }
         },
         1e-6},
        {"echoes every 100", 13, 100, -6, 0, false,
         [](V& out, const V& in) {
             // First echo 100 entries up at b dB; the second at 200 entries doubles the cut, and a
             // third at 300 would fall outside the spectrum.
             for (int i = 100; i < n; ++i) {
                 out[i] += gainOf(-6) * in[i - 100];
             }
             for (int i = 200; i < n; ++i) {
                 out[i] += gainOf(-12) * in[i - 200];
             }
         },
         1e-6},
        {"stretched echoes every 50", 14, 50, -6, 0, false,
         [](V& out, const V& in) {
             // r = 1: 50, 100, 150, 200, 250 from in[0..4]; r = 2: 100, 200 from in[0..1];
             // r = 3, 4, 5: 150, 200, 250 from in[0].
             for (int j = 0; j < 5; ++j) {
                 out[50 * (j + 1)] += gainOf(-6) * in[j];
             }
             // Echo r is r times further down in dB: -12, -18, -24, -30 for r = 2 to 5.
             out[100] += gainOf(-12) * in[0];
             out[200] += gainOf(-12) * in[1];
             out[150] += gainOf(-18) * in[0];
             out[200] += gainOf(-24) * in[0];
             out[250] += gainOf(-30) * in[0];
         },
         1e-6},
        {"random erase above 10", 15, 10, 3, 0.5f, false,
         [](V& out, const V&) {
             // a (10) is the boundary, b (3) the seed and c (0.5) the erase threshold; entries 11
             // upward consume draws in order, one each.
             const V u = uniformDraws(3, n - 11);
             for (int i = 11; i < n; ++i) {
                 if (u[i - 11] < 0.5) {
                     out[i] = 0;
                 }
             }
         },
         0},
        {"random erase below 10", 16, 10, 3, 0.5f, false,
         [](V& out, const V&) {
             // Entries 0 through 10 inclusive, so 11 draws from seed 3.
             const V u = uniformDraws(3, 11);
             for (int i = 0; i <= 10; ++i) {
                 if (u[i] < 0.5) {
                     out[i] = 0;
                 }
             }
         },
         0},
        // Bands doubling from a first width just under 1: the bands start where i + 2 is a power
        // of two (the width 0.999 keeps every boundary clear of rounding).
        {"erase band starts", 17, 0, 2, 0.999f, false,
         [](V& out, const V&) {
             // p = 2, 4, 8, 16, ... gives entries 0, 2, 6, 14, 30, ...
             for (int p = 2; p - 2 < n; p *= 2) {
                 out[p - 2] = 0;
             }
         },
         0},
        {"keep band starts", 18, 0, 2, 0.999f, false,
         [](V& out, const V&) {
             for (int i = 0; i < n; ++i) {
                 // i + 2 is a power of two exactly when it shares no bits with i + 1: i = 2 gives
                 // 4 & 3 = 0 and is kept, i = 1 gives 3 & 2 = 2 and is erased.
                 if (((i + 2) & (i + 1)) != 0) { // i + 2 not a power of two
                     out[i] = 0;
                 }
             }
         },
         0},
        {"reverse", 19, 0, 0, 0, false,
         [](V& out, const V& in) {
             for (int i = 0; i < n; ++i) {
                 // Every entry is rewritten, so the pre-filled destination contents must all be
                 // gone.
                 out[n - 1 - i] = in[i];
             }
         },
         0},
        {"Gaussian gain at 100", 20, 100, 10, -20, false,
         [](V& out, const V&) {
             for (int i = 0; i < n; ++i) {
                 // a is the centre, b the width (200 = 2 × 10²) and c the depth: entry 100 drops
                 // 20 dB, entry 110 about 12.1 dB.
                 out[i] *= gainOf(std::exp(-(100.0 - i) * (100.0 - i) / 200.0) * -20);
             }
         },
         1e-5},
        {"mirror and shift by 3", 21, 3, 0, 0, false,
         [](V& out, const V& in) {
             // The first a entries are mirrored in place and the rest are shifted up by a, so the
             // last three input entries fall off.
             out[0] = in[2];
             out[1] = in[1];
             out[2] = in[0];
             for (int j = 0; j < n - 3; ++j) {
                 out[3 + j] = in[j];
             }
         },
         0},
        {"mirror the whole spectrum", 21, 256, 0, 0, false,
         [](V& out, const V& in) {
             // With a equal to n the mirror covers everything and matches plain reversal.
             for (int k = 0; k < n; ++k) {
                 out[k] = in[n - 1 - k];
             }
         },
         0},
        {"tilt below 8", 22, 8, 3, 0, false,
         [](V& out, const V&) {
             for (int i = 0; i < 8; ++i) {
                 // The reference is harmonic 9 (entry 8): entry 0 gains 3 × log2(9), about 9.5 dB;
                 // entries 8 and above are untouched.
                 out[i] *= gainOf(3 * (std::log2(9.0) - std::log2(i + 1.0)));
             }
         },
         1e-5},
        {"tilt both sides", 23, 8, 16, 3, false,
         [](V& out, const V&) {
             // a is the lower edge, b the upper edge, c the dB per octave; entries 8 to 15 are
             // left alone.
             for (int i = 0; i < 8; ++i) {
                 out[i] *= gainOf(3 * (std::log2(9.0) - std::log2(i + 1.0)));
             }
             for (int i = 16; i < n; ++i) {
                 out[i] *= gainOf(3 * (std::log2(i + 1.0) - std::log2(17.0)));
             }
         },
         1e-5},
        {"sine comb", 24, 0.5f, 8, 0, false,
         [](V& out, const V&) {
             for (int i = 0; i < n; ++i) {
                 // a is a phase offset in radians and b the period in entries; adding 2π keeps the
                 // fmod argument positive at i = 0, and folding into [0, π) makes every gain lie
                 // in [0, 1].
                 out[i] *= std::sin(
                     std::fmod(std::numbers::pi * i / 8 - 0.5 + 2 * std::numbers::pi, std::numbers::pi));
             }
         },
         1e-4},
        {"inverted sine comb", 25, 0.5f, 8, 0, false,
         [](V& out, const V&) {
             for (int i = 0; i < n; ++i) {
                 // The complement of the comb, also within [0, 1].
                 out[i] *= 1 - std::sin(std::fmod(std::numbers::pi * i / 8 - 0.5 + 2 * std::numbers::pi,
                                                  std::numbers::pi));
             }
         },
         1e-4},
        {"random Gaussian gains", 26, 6235, 21, 20, false,
         [](V& out, const V&) {
             // Bumps of width 10.5 at 10.5, 31.5, ... below 277, each with a Box-Muller gain.
             const V u = uniformDraws(6235, 26);
             // Two draws per bump; centres run 10.5, 31.5, ..., 262.5, which is 13 bumps and the
             // 26 draws above. a is the seed, b the spacing (width b / 2) and c the peak depth in
             // dB.
             int draw = 0;
             for (double centre = 10.5; centre < 277; centre += 21) {
                 const double u1 = u[draw++];
                 const double u2 = u[draw++];
                 const double q = std::cos(2 * std::numbers::pi * u2) * std::sqrt(-2 * std::log(u1));
                 for (int i = 0; i < n; ++i) {
                     out[i] *= gainOf(std::exp(-(centre - i) * (centre - i) / (2 * 10.5 * 10.5)) * q * 20);
                 }
             }
         },
         1e-4},
        {"triangle from silence", 27, 0, 0, 0, true,
         [](V& out, const V&) {
             for (int i = 0; i < n; i += 2) {
                 // Even entries only, alternating in sign with the square of the harmonic number:
                 // entry 0 gives 1, entry 2 gives -1/9, entry 4 gives 1/25.
                 out[i] = (i % 4 == 0 ? 1.0 : -1.0) / ((i + 1.0) * (i + 1.0));
             }
         },
         1e-6},
    };
}

TEST(SpectrumOperators, EachOperatorOnATableOfCases) {
    for (const OperatorCase& c : operatorCases()) {
        // Silent cases check operators that overwrite rather than modify.
        const std::vector<double> input = c.zeroInput ? std::vector<double>(n, 0.0) : sampleInput();
        Spectrum src;
        Spectrum dst;
        load(src, input);
        // dst starts with unrelated content: every entry is either copied or written.
        for (int i = 0; i < n; ++i) {
            // Distinctive values expose any entry the operator forgets to write.
            dst.amplitudes[i] = 1000.0f + i;
        }
        std::vector<double> expected = input;
        c.expect(expected, input);
        // An ASSERT inside the loop ends the whole test, not just this case.
        ASSERT_TRUE(isValidStage(c.op, c.a, c.b, c.c)) << c.what;
        const Spectrum& out = applySpectrumOperator(c.op, src, dst, c.a, c.b, c.c);
        // Every operator in the table must write into and return the destination, not the source.
        EXPECT_EQ(&out, &dst) << c.what;
        // The largest expected magnitude turns each case's relative tolerance into an absolute
        // one.
        double scale = 0;
        for (double v : expected) {
            scale = std::max(scale, std::fabs(v));
        }
        for (int i = 0; i < n; ++i) {
            // The extra 1e-7 absorbs float rounding of the loaded input, which zero-tolerance
            // cases would otherwise fail on.
            EXPECT_NEAR(out.amplitudes[i], expected[i], c.tolerance * scale + 1e-7)
                << c.what << ", entry " << i;
        }
    }
}

TEST(SpectrumOperators, IdentityReturnsTheSourceAndLeavesTheOutputAlone) {
    Spectrum src;
    Spectrum dst;
    load(src, sampleInput());
    dst.amplitudes[0] = 7.0f;
    // Operator 0 returns the source whatever its arguments are.
    EXPECT_EQ(&applySpectrumOperator(0, src, dst, 1, 2, 3), &src);
    EXPECT_EQ(dst.amplitudes[0], 7.0f);
}

// Tilt changes only amplitudes; phases must arrive in the destination unchanged.
TEST(SpectrumOperators, CopyingOperatorsCarryPhasesAlong) {
    Spectrum src;
    Spectrum dst;
    for (int i = 0; i < n; ++i) {
        src.phases[i] = 0.01f * i;
    }
    applySpectrumOperator(9, src, dst, 0, -3, 0);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(dst.phases[i], src.phases[i]);
    }
}

TEST(SpectrumOperators, RandomOperatorsGiveTheSameResultOnEveryRun) {
    // These are the operators that draw random numbers; one set of arguments is valid for all of
    // them, and results must match bit for bit.
    for (int op : {7, 8, 15, 16, 26}) {
        Spectrum src;
        Spectrum first;
        Spectrum second;
        load(src, sampleInput());
        applySpectrumOperator(op, src, first, 6235, 21, 0.5f);
        applySpectrumOperator(op, src, second, 6235, 21, 0.5f);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(first.amplitudes[i], second.amplitudes[i]) << op;
        }
    }
}

// Forces a draw of exactly 0, for which log(0) would be infinite; the result must instead use
// 2^-24 as u1.
TEST(SpectrumOperators, BoxMullerTakesTwoToTheMinus24ForAZeroDraw) {
    // The state before a step that lands on 0 (low bits zero: u1 = 0): solve s x 1234567 + 890123 = 0
    // modulo 2^32 with the inverse of the odd multiplier (Newton's iteration for 2-adic inverses).
    std::uint32_t inverse = 1234567u;
    // Starting from the odd multiplier itself is correct to 3 bits, and each step doubles that, so
    // five steps are more than the 32 needed.
    for (int i = 0; i < 5; ++i) {
        inverse *= 2u - 1234567u * inverse;
    }
    ASSERT_EQ(inverse * 1234567u, 1u);
    // Choosing s = -890123 × inverse makes the next state exactly 0.
    RandomGenerator generator{(0u - 890123u) * inverse};
    // The step after state 0 gives the second draw u2.
    const std::uint32_t secondState = 0u * 1234567u + 890123u;
    const double u2 = static_cast<double>(secondState & 0x7FFFFF) / 8388608.0;
    const float value = standardNormal(generator);
    ASSERT_TRUE(std::isfinite(value));
    EXPECT_NEAR(value, std::cos(2 * std::numbers::pi * u2) * std::sqrt(-2 * std::log(0x1p-24)), 1e-4);
}

TEST(SpectrumOperators, StandardNormalHasUnitVariance) {
    RandomGenerator generator = RandomGenerator::fromIndex(99);
    double sum = 0;
    double squares = 0;
    const int count = 200000;
    for (int i = 0; i < count; ++i) {
        const double v = standardNormal(generator);
        sum += v;
        squares += v * v;
    }
    // With 200000 samples the mean's standard error is about 0.0022 and that of the mean square
    // about 0.0032, so both bounds leave several standard errors of margin.
    EXPECT_NEAR(sum / count, 0.0, 0.01);
    EXPECT_NEAR(squares / count, 1.0, 0.02);
}

// Also reused for the accepted stages below.
struct BadStage {
    int op;
    float a, b, c;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST(SpectrumOperators, BadStagesAreRejectedWithAMessageAndActAsIdentity) {
    const BadStage bad[] = {
        {-1, 0, 0, 0},           {28, 0, 0, 0},     {1000, 0, 0, 0},   {-2147483647 - 1, 0, 0, 0},
        {1, -1, 0, 0},           {1, kNaN, 0, 0},   {1, 1e10f, 0, 0},  {1, 0, kInf, 0},
        {2, -0.0001f - 1, 0, 0}, {4, 256, 0, 0},    {4, -1, 0, 0},     {5, 0, 0, 0},
        {5, 0, 0.5f, 0},         {6, 0, -3, 0},     {7, kNaN, 0, 0},   {8, 1, kNaN, 0},
        {9, -5, 1, 0},           {10, -1, 0, 0},    {11, -300, 0, 0},  {12, 0, 0, 0},
        {13, 0.9f, 0, 0},        {14, -2, 0, 0},    {15, -2, 1, 0.5f}, {15, 0, kInf, 0.5f},
        {16, 256, 1, 0.5f},      {17, 0, 1, 1},     {17, 0, 0, 1},     {18, 0, -2, 1},
        {18, 0, 2, 0},           {18, 0, 2, -1},    {20, 10, 0, 1},    {20, 10, 1e-30f, 1},
        {21, 257, 0, 0},         {21, -1, 0, 0},    {22, 257, 1, 0},   {23, 257, 0, 1},
        {23, 0, -1, 1},          {24, 0, 0, 0},     {25, kInf, 1, 0},  {26, 1, -1, 1},
        {26, 1, 0, 1},           {26, 1, 1e-6f, 1}, {26, kNaN, 21, 1}, {27, -1, 0, 0},
    };
    const std::vector<double> input = sampleInput();
    for (const BadStage& stage : bad) {
        std::string why;
        // The message must name the operator number.
        EXPECT_FALSE(isValidStage(stage.op, stage.a, stage.b, stage.c, &why)) << stage.op << " " << stage.a;
        EXPECT_NE(why.find(std::to_string(stage.op)), std::string::npos) << why;
        Spectrum src;
        Spectrum dst;
        load(src, input);
        // A rejected stage acts as the identity, returning the source.
        EXPECT_EQ(&applySpectrumOperator(stage.op, src, dst, stage.a, stage.b, stage.c), &src) << why;
        for (int i = 0; i < n; ++i) {
            // Relies on a default-constructed Spectrum having zero amplitudes; any write by a
            // rejected stage would show here.
            ASSERT_EQ(dst.amplitudes[i], 0.0f) << why;
        }
    }
}

TEST(SpectrumOperators, ArgumentsAtTheirLimitsAreAccepted) {
    // Values at or just inside each limit; operators 0 and 19 ignore their arguments, so NaN is
    // accepted there, and 255.9 passes where 256 fails.
    const BadStage good[] = {
        {0, kNaN, kNaN, kNaN}, {19, kNaN, 0, 0}, {1, 300, 0, 0},    {1, 0.99f, 0, 0},    {4, 255.9f, 0, 0},
        {5, 0, 1, 0},          {12, 1, 0, 0},    {13, 255, 0, 0},   {16, 255, 1, 0},     {17, 0, 0.5f, 3},
        {21, 256, 0, 0},       {22, 256, 1, 0},  {23, 256, 300, 1}, {26, 1, 0.0625f, 1}, {7, -5, 0, 0},
    };
    for (const BadStage& stage : good) {
        std::string why;
        EXPECT_TRUE(isValidStage(stage.op, stage.a, stage.b, stage.c, &why)) << stage.op << ": " << why;
        Spectrum src;
        Spectrum dst;
        load(src, sampleInput());
        const Spectrum& out = applySpectrumOperator(stage.op, src, dst, stage.a, stage.b, stage.c);
        for (int i = 0; i < n; ++i) {
            // Only finiteness is checked, not the exact output.
            EXPECT_TRUE(std::isfinite(out.amplitudes[i])) << stage.op;
        }
    }
}

TEST(SpectrumChain, AllIdentityChainIsSilent) {
    SpectrumChain chain;
    // A default chain holds only identity stages, so its output is the starting silent spectrum.
    const Spectrum& out = chain.evaluate();
    ASSERT_EQ(out.count, n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(out.amplitudes[i], 0.0f);
    }
}

TEST(SpectrumChain, StagesRunInOrderAndABadStageIsSkipped) {
    SpectrumChain chain;
    // A saw, a bad stage (stride 0), every second entry from 1 dropped, a partial added at entry 0;
    // the stages in between are identities.
    chain.operators[0] = 1; // saw
    // Stride 0 fails validation, so this stage is skipped as an identity.
    chain.operators[2] = 12;
    chain.arguments[2][0] = 0; // stride 0: skipped
    chain.operators[3] = 6;    // drop every 2nd entry from 1: entries 1, 3, 5, ...
    chain.arguments[3][0] = 1;
    chain.arguments[3][1] = 2;
    chain.operators[5] = 4; // +6 dB partial at entry 0
    chain.arguments[5][1] = 6;
    // Evaluating twice must give the same result, so no state may carry over between runs.
    for (int run = 0; run < 2; ++run) {
        const Spectrum& out = chain.evaluate();
        for (int i = 0; i < n; ++i) {
            // The saw with odd entries zeroed, plus +6 dB added on top of entry 0's existing 1.
            const double expected = (i % 2 == 1 ? 0.0 : 1.0 / (i + 1)) + (i == 0 ? gainOf(6) : 0.0);
            EXPECT_NEAR(out.amplitudes[i], expected, 1e-6) << "run " << run << ", entry " << i;
        }
    }
}

} // namespace
} // namespace tonegraph
