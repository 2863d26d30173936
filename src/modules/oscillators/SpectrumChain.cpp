/*
 * Turns a spectrum program into a list of 256 harmonic amplitudes and phases. It also holds the
 * operator table and the argument checks that the song loader and the render path share.
 * SpectrumChain::evaluate starts from an all-zero source spectrum and passes it through seven
 * stages. Each stage calls applySpectrumOperator, which re-runs isValidStage without a message
 * string. An invalid stage or operator 0 hands its input straight on; any other stage fills its
 * own output spectrum, which the next stage then reads. The random operators build a fresh
 * generator from a seed argument on every call, so nothing carries over between evaluations but
 * the stage buffers.
 */
#include "modules/oscillators/SpectrumChain.h"

#include "dsp/Maths.h"
#include "dsp/Numeric.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tonegraph {

// Entry i is harmonic i + 1. "Whole" arguments are truncated toward zero; the ranges are those
// isValidStage accepts.
constexpr std::array<SpectrumOperatorInfo, kSpectrumOperatorCount> kSpectrumOperators = {{
    {"none", "passes the spectrum on unchanged", "unused", "unused", "unused"},
    {"addSeries",
     "adds a series on every entry from a on: entry a + k gets the gain of b dB divided by k + 1 "
     "(from a = 0, a sawtooth's spectrum)",
     "first entry, whole, from 0", "gain of the first entry, dB", "unused"},
    {"addOddSeries",
     "adds a series on every second entry from a on: entry a + k, k = 0, 2, 4 ..., gets the gain of "
     "b dB divided by k + 1 (from a = 0, a square wave's spectrum)",
     "first entry, whole, from 0", "gain of the first entry, dB", "unused"},
    {"addEveryThird",
     "adds a series on every third entry from a on: entry a + k, k = 0, 3, 6 ..., gets the gain of "
     "b dB divided by k + 1",
     "first entry, whole, from 0", "gain of the first entry, dB", "unused"},
    {"addPartial", "adds the gain of b dB to entry a", "entry, whole, 0 .. 255", "gain, dB", "unused"},
    {"keepEveryMth",
     "from entry a on, keeps entries a, a + b, a + 2b ... and sets the others to 0; entries below a "
     "stay",
     "first entry, whole, from 0", "stride, entries, whole, from 1", "unused"},
    {"dropEveryMth", "from entry a on, sets entries a, a + b, a + 2b ... to 0; the others stay",
     "first entry, whole, from 0", "stride, entries, whole, from 1", "unused"},
    {"randomScale", "multiplies every entry by its own random factor, uniform in 0 .. 1 (1 excluded)",
     "seed of the random values, whole, 32-bit", "unused", "unused"},
    {"randomGain", "multiplies every entry by its own random gain, uniform in dB from 0 dB to b dB",
     "seed of the random values, whole, 32-bit", "largest gain, dB (negative: a cut)", "unused"},
    {"tiltAbove",
     "changes every entry i from a on by b dB per octave that harmonic i + 1 lies above harmonic "
     "a + 1 (b > 0 raises the high entries); entries below a stay",
     "entry where the tilt starts, whole, from 0", "slope, dB per octave", "unused"},
    {"addConstant", "adds the gain of b dB to every entry from a on", "first entry, whole, from 0",
     "gain, dB", "unused"},
    {"addShiftedCopy",
     "adds the spectrum moved up by a entries (entry i to entry i + a) and scaled by b dB; what "
     "passes entry 255 is dropped",
     "shift, entries, whole, from 0", "gain of the copy, dB", "unused"},
    {"addStretchedCopy",
     "adds the spectrum with entry j moved to entry a × (j + 1) and scaled by b dB; what passes "
     "entry 255 is dropped",
     "stretch, whole, from 1", "gain of the copy, dB", "unused"},
    {"addEchoedCopies",
     "adds copies of the spectrum moved up by a, 2a, 3a ... entries as by addShiftedCopy (shifts "
     "below 256), the r-th scaled by r × b dB",
     "shift step, entries, whole, from 1", "gain per echo, dB", "unused"},
    {"addStretchedEchoes",
     "adds copies of the spectrum stretched as by addStretchedCopy with the factors a, 2a, 3a ... "
     "(below 256), the r-th scaled by r × b dB",
     "stretch step, whole, from 1", "gain per echo, dB", "unused"},
    {"randomEraseAbove", "sets each entry above a (a + 1 .. 255) to 0 with the probability c",
     "entry, whole, from 0", "seed of the random values, whole, 32-bit",
     "probability that an entry is erased (0: none, 1: all)"},
    {"randomEraseBelow", "sets each entry from 0 to a, a included, to 0 with the probability c",
     "entry, whole, 0 .. 255", "seed of the random values, whole, 32-bit",
     "probability that an entry is erased (0: none, 1: all)"},
    {"eraseBandStarts",
     "splits the entries from a on into bands, entry i in band floor(ln((i - a + 2) / c) / ln b), "
     "each about b times as wide as the one before (1 / b times for b < 1), and sets the first entry "
     "of each band to 0 (a band numbered -2 that holds entry a has no first entry)",
     "first entry, whole, from 0", "growth of the band widths, above 0, not 1",
     "edge scale, above 0: band edges lie at entries a + c × b^k - 2"},
    {"keepBandStarts",
     "splits the entries from a on into the bands of eraseBandStarts and keeps only the first "
     "entry of each band, setting the other entries from a on to 0",
     "first entry, whole, from 0", "growth of the band widths, above 0, not 1",
     "edge scale, above 0: band edges lie at entries a + c × b^k - 2"},
    {"reverse", "reverses the spectrum: entry i goes to entry 255 - i", "unused", "unused", "unused"},
    {"gaussianGain",
     "multiplies entry i by the gain of c × exp(-(i - a)^2 / (2 b^2)) dB: a bump (c < 0: a dip) of "
     "c dB at entry a, b entries wide (the standard deviation)",
     "centre, entry (fractions count)", "width, entries, abs(b) at least 1/65536", "gain at the centre, dB"},
    {"mirrorAndShift",
     "moves the spectrum up by a entries (entry i to entry i + a; what passes entry 255 is "
     "dropped) and fills entries 0 .. a - 1 with its entries a - 1 .. 0, a mirror image",
     "shift, entries, whole, 0 .. 256", "unused", "unused"},
    {"tiltBelow",
     "changes every entry i below a by b dB per octave that harmonic i + 1 lies below harmonic "
     "a + 1 (b > 0 raises the low entries); entries from a on stay",
     "entry where the tilt ends, whole, 0 .. 256", "slope, dB per octave", "unused"},
    {"tiltBothSides",
     "tiltBelow at a, then tiltAbove at b, both with the slope c: entries below a and entries from b "
     "on change by c dB per octave they lie away from harmonic a + 1 or b + 1 (c > 0 raises both "
     "ends)",
     "entry where the lower tilt ends, whole, 0 .. 256", "entry where the upper tilt starts, whole, from 0",
     "slope, dB per octave"},
    {"sineComb",
     "multiplies entry i by sin(fmod(π i / b - a + 2π, π)): abs(sin(π i / b - a)), a comb with a "
     "zero every abs(b) entries, where π i / b - a + 2π >= 0, and minus that where it is negative",
     "phase, radians: moves the zeros up by a × b / π entries", "period, entries, abs(b) at least 1/65536",
     "unused"},
    {"invertedSineComb",
     "multiplies entry i by 1 - sin(fmod(π i / b - a + 2π, π)): 1 - abs(sin(π i / b - a)), 1 at the "
     "zeros of sineComb and 0 halfway between, where π i / b - a + 2π >= 0, and "
     "1 + abs(sin(π i / b - a)) where it is negative",
     "phase, radians: moves the peaks up by a × b / π entries", "period, entries, abs(b) at least 1/65536",
     "unused"},
    {"randomGaussianGains",
     "applies gaussianGain bumps b / 2 entries wide centred at entries b / 2, 3b / 2, 5b / 2 ... "
     "(centres below 256 + b), each with its own random gain in dB, normally distributed with mean 0 "
     "and standard deviation c",
     "seed of the random values, whole, 32-bit", "spacing of the bumps, entries, at least 1/16",
     "standard deviation of the gains, dB"},
    {"addAlternatingSeries",
     "adds a series of alternating signs on every second entry from a on: entry a + k, "
     "k = 0, 2, 4 ..., gets the gain of b dB divided by (k + 1)^2, with the signs +, -, +, - ... "
     "(from a = 0, a triangle wave's spectrum)",
     "first entry, whole, from 0", "gain of the first entry, dB", "unused"},
}};

// Builds the name list at compile time from the operator table, so both arrays always list the
// operators in the same order.
constexpr std::array<const char*, kSpectrumOperatorCount> kSpectrumOperatorNames = [] {
    std::array<const char*, kSpectrumOperatorCount> names{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i] = kSpectrumOperators[i].name;
    }
    return names;
}();

// A missing initializer would leave null texts for the last operators.
static_assert(std::ranges::all_of(kSpectrumOperators, [](const SpectrumOperatorInfo& info) {
    return info.name != nullptr && info.summary != nullptr && info.a != nullptr && info.b != nullptr &&
           info.c != nullptr;
}));

constexpr const char* kSpectrumProgramSummary =
    "A spectrum program makes a list of 256 linear amplitudes, entries 0 .. 255, where entry i is "
    "harmonic i + 1 (entry 0 the fundamental). The list starts with every entry at 0; the seven "
    "stages run in order, each applying its operator to the list the stage before left, and the "
    "tables are made from the last stage's list (scaled so that their loudest sample reaches full "
    "scale, so only the ratios of the entries count). A gain of x dB is the factor 10^(x / 20); a "
    "\"whole\" argument has its fraction dropped; an amplitude may turn negative (the harmonic with "
    "its sign inverted). The song check refuses a stage whose arguments lie outside the ranges "
    "below; an unused argument may hold any value.";

namespace {

// n is the number of chain entries (256), the bound of every loop below; startIndex also clamps to
// it.
constexpr int n = kChainHarmonics;
constexpr float kPi = 3.14159274f;    // pi in float (3.1415927410125732)
constexpr float kTwoPi = 6.28318548f; // 2 pi in float (6.2831854820251465)
// Gaussian widths and comb periods below this divide by (nearly) zero: 2 b^2 would underflow.
constexpr float kSmallestDivisor = 1.0f / 65536;
// Operator 26 places its bumps b entries apart: at least this far, so that its loop advances and
// runs at most 16 x 256 + 2 times.
constexpr float kSmallestBumpSpacing = 1.0f / 16;

// Collects the argument checks of one stage; the first failure is kept as the message.
class StageCheck {
public:
    // why may be null; then a failure only clears ok and builds no string.
    StageCheck(int op, std::string* why) : op(op), why(why) {}

    bool valid() const { return ok; }

    // A finite number.
    void finite(char name, float value) {
        // Every check does nothing once ok is false, so the message always describes the first
        // failing argument.
        if (ok && !std::isfinite(value)) {
            fail(name, value, "must be a finite number");
        }
    }
    // A number whose truncation is an integer in lowest .. highest (an index, stride or divisor).
    void integer(char name, float value, long long lowest, long long highest) {
        if (!ok) {
            return;
        }
        // NaN fails both comparisons; the bounds keep the truncation within 32 bits.
        if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
            fail(name, value, "must be a finite number within the 32-bit integer range");
            return;
        }
        // The cast truncates toward zero: 3.9 becomes 3 and -0.5 becomes 0, so an a of -0.5 passes
        // a lower bound of 0.
        const long long whole = static_cast<long long>(value);
        if (whole < lowest || whole > highest) {
            std::string range = "must be at least " + std::to_string(lowest);
            // With an upper bound of kNoLimit the message states only the lower bound; otherwise
            // it states both ends.
            if (highest < 2147483647LL) {
                range = "must lie in " + std::to_string(lowest) + " .. " + std::to_string(highest);
            }
            fail(name, value, range + " (it is truncated to a whole number)");
        }
    }
    // A seed: any number whose truncation fits in 32 bits.
    void seed(char name, float value) { integer(name, value, -2147483648LL, 2147483647LL); }
    // A condition on a finite argument, with the rule it states.
    void require(char name, float value, bool condition, const char* rule) {
        if (ok && !condition) {
            fail(name, value, rule);
        }
    }

private:
    // op is already within 0 .. 27 here, because isValidStage rejects other indices before
    // constructing a StageCheck, so the table lookup stays in bounds.
    void fail(char name, float value, const std::string& rule) {
        ok = false;
        if (why != nullptr) {
            *why = "spectrum operator " + std::to_string(op) + " (" +
                   kSpectrumOperators[static_cast<std::size_t>(op)].name + "): argument " + name + " = " +
                   std::to_string(value) + " " + rule;
        }
    }

    int op;
    std::string* why;
    bool ok = true;
};

// The start index s = trunc(a) of an operator whose a is valid and not negative. Values beyond the
// spectrum act as n (every such loop starts at or after the end), which keeps the index arithmetic
// within int.
int startIndex(float a) {
    // Example: a = 1e9 gives 256, so loops that start at s do nothing, and products such as s × (j
    // + 1) or r × s stay far below the int limit.
    return static_cast<int>(std::min(static_cast<long long>(a), static_cast<long long>(n)));
}

// The seed is validated into the 32-bit range, so the truncation fits in int; the later cast to
// uint32_t wraps negatives, so -1 becomes 4294967295.
int seedOf(float value) {
    return static_cast<int>(value);
}

// A uniform value in [0, 1) from the generator.
float uniform(RandomGenerator& generator) {
    // A next() of -1 maps to exactly 0; standardNormal relies on that being the smallest value.
    return (generator.next() + 1.0f) * 0.5f;
}

// Copies every entry of both arrays, so the operators that start with a copy pass the source
// phases on.
void copySpectrum(const Spectrum& src, Spectrum& dst) {
    for (int i = 0; i < n; ++i) {
        dst.amplitudes[i] = src.amplitudes[i];
        dst.phases[i] = src.phases[i];
    }
}

// D[i] x= G((log2(i + 1) - log2(s + 1)) x slope) for i = s .. n-1: a tilt in dB per octave above s.
void tiltAbove(float* d, int s, float slope) {
    // Entry s itself gets a gain of 0 dB. Example: s = 0 with a slope of 6: entry 1 (harmonic 2)
    // lies one octave above and is multiplied by about 1.995. s = n changes nothing.
    for (int i = s; i < n; ++i) {
        d[i] *= dbToGain((log2(static_cast<float>(i + 1)) - log2(static_cast<float>(s + 1))) * slope);
    }
}

// D[i] x= G((log2(s + 1) - log2(i + 1)) x slope) for i = 0 .. s-1: the same tilt below s.
void tiltBelow(float* d, int s, float slope) {
    // Example: s = 3 (harmonic 4) with a slope of -6: entry 1 (harmonic 2) lies one octave below
    // and is multiplied by about 0.501. Entry s itself and everything above it stay.
    for (int i = 0; i < s; ++i) {
        d[i] *= dbToGain((log2(static_cast<float>(s + 1)) - log2(static_cast<float>(i + 1))) * slope);
    }
}

// D[i] x= G(exp(-(centre - i)^2 / (2 width^2)) x gainDb): a bump of gainDb dB at centre.
void gaussianGain(float* d, float centre, float width, float gainDb) {
    // The sign of width does not matter, since it is squared. The check |b| >= 1/65536 keeps this
    // at least 2^-31, so the division stays finite. At a distance of one width the gain is about
    // 0.607 × gainDb dB.
    const float twoWidthSquared = 2.0f * width * width;
    for (int i = 0; i < n; ++i) {
        const float distance = centre - static_cast<float>(i);
        d[i] *= dbToGain(maths::exp(-(distance * distance) / twoWidthSquared) * gainDb);
    }
}

// D[i] += G(gainDb) / (i - s + 1) for i = s, s + step, s + 2 step, ...
void addSeries(float* d, int s, int step, float gainDb) {
    // step is 1, 2 or 3. Example: s = 0, gainDb = 0, step 2: entries 0, 2 and 4 get 1, 1/3 and
    // 1/5, because the divisor is the distance from s plus 1.
    const float gain = dbToGain(gainDb);
    for (int i = s; i < n; i += step) {
        d[i] += gain / static_cast<float>(i - s + 1);
    }
}

} // namespace

// Each case checks only the arguments its operator reads, in the order a, b, c. Operators 0 and 19
// read none, so any arguments pass.
bool isValidStage(int op, float a, float b, float c, std::string* why) {
    if (op < 0 || op >= kSpectrumOperatorCount) {
        if (why != nullptr) {
            *why = "spectrum operator " + std::to_string(op) + " does not exist (operators are 0 .. " +
                   std::to_string(kSpectrumOperatorCount - 1) + ")";
        }
        return false;
    }
    // Used where only a lower bound matters; startIndex later clamps large values to n.
    constexpr long long kNoLimit = 2147483647LL;
    StageCheck check(op, why);
    switch (op) {
    case 0:
    case 19:
        break;
    case 1:
    case 2:
    case 3:
    case 9:
    case 10:
    case 11:
    case 27:
        check.integer('a', a, 0, kNoLimit);
        check.finite('b', b);
        break;
    case 4:
        check.integer('a', a, 0, n - 1);
        check.finite('b', b);
        break;
    case 5:
    case 6:
        check.integer('a', a, 0, kNoLimit);
        check.integer('b', b, 1, kNoLimit);
        break;
    case 7:
        check.seed('a', a);
        break;
    case 8:
        check.seed('a', a);
        check.finite('b', b);
        break;
    case 12:
    case 13:
    case 14:
        check.integer('a', a, 1, kNoLimit);
        check.finite('b', b);
        break;
    case 15:
        check.integer('a', a, 0, kNoLimit);
        check.seed('b', b);
        check.finite('c', c);
        break;
    case 16:
        check.integer('a', a, 0, n - 1);
        check.seed('b', b);
        check.finite('c', c);
        break;
    case 17:
    case 18:
        check.integer('a', a, 0, kNoLimit);
        check.finite('b', b);
        // Case 17 divides by log(b). Testing the logarithm, not b == 1, also rejects values next
        // to 1 whose logarithm rounds to 0.
        check.require('b', b, b > 0.0f && maths::log(b) != 0.0f,
                      "must be positive and not 1 (the band growth)");
        check.finite('c', c);
        // Case 17 computes 1 / c and the logarithm of (i - s + 2) / c, which both need a positive
        // c.
        check.require('c', c, c > 0.0f, "must be positive (the first band's width)");
        break;
    case 20:
        check.finite('a', a);
        check.finite('b', b);
        check.require('b', b, std::fabs(b) >= kSmallestDivisor,
                      "must be at least 1/65536 in magnitude (a width)");
        check.finite('c', c);
        break;
    case 21:
        check.integer('a', a, 0, n);
        break;
    case 22:
        check.integer('a', a, 0, n);
        check.finite('b', b);
        break;
    case 23:
        check.integer('a', a, 0, n);
        // b needs no upper bound: startIndex clamps it to n, and tiltAbove then changes nothing.
        check.integer('b', b, 0, kNoLimit);
        check.finite('c', c);
        break;
    case 24:
    case 25:
        check.finite('a', a);
        check.finite('b', b);
        check.require('b', b, std::fabs(b) >= kSmallestDivisor,
                      "must be at least 1/65536 in magnitude (the comb period)");
        break;
    case 26:
        check.seed('a', a);
        check.finite('b', b);
        // A positive spacing makes the bump centres of case 26 increase, so its loop ends after
        // about (256 + b) / b bumps.
        check.require('b', b, b >= kSmallestBumpSpacing, "must be at least 1/16 (the spacing of the bumps)");
        check.finite('c', c);
        break;
    default:
        break;
    }
    return check.valid();
}

// u2 = 0 only gives cos(0) = 1, so only u1 needs guarding. With u1 = 2^-24 the root is sqrt(48 ln
// 2), about 5.77, the largest magnitude possible.
float standardNormal(RandomGenerator& generator) noexcept {
    float u1 = uniform(generator);
    const float u2 = uniform(generator);
    if (u1 == 0.0f) {
        u1 = 0x1p-24f; // ln(0) would be -infinity
    }
    return maths::cos(kTwoPi * u2) * std::sqrt(-2.0f * maths::log(u1));
}

const Spectrum& applySpectrumOperator(int op, const Spectrum& src, Spectrum& dst, float a, float b,
                                      float c) noexcept {
    // The check runs again on every render, with no message string, so nothing is allocated. For a
    // skipped stage dst is left untouched and the next stage reads src.
    if (op == 0 || !isValidStage(op, a, b, c)) {
        return src;
    }
    // src and dst are distinct, so in keeps the unmodified input while d is being changed. Cases
    // 11 to 14 depend on this; otherwise a copy would add onto entries it had already changed.
    const float* in = src.amplitudes.get();
    float* d = dst.amplitudes.get();
    switch (op) {
    case 1: // add series
    case 2: // add odd series
    case 3: // add every third
        copySpectrum(src, dst);
        // The operator index doubles as the step: every entry, every second entry or every third
        // entry.
        addSeries(d, startIndex(a), op, b);
        break;
    case 4: // add partial
        copySpectrum(src, dst);
        // a is checked to 0 .. 255 for this operator, so startIndex returns trunc(a) unchanged and
        // the index is in bounds.
        d[startIndex(a)] += dbToGain(b);
        break;
    case 5: // keep every m-th
    case 6: // drop every m-th
    {
        copySpectrum(src, dst);
        const int s = startIndex(a);
        // m is at least 1 by validation, so j % m never divides by zero. Example: s = 2, m = 3:
        // operator 5 zeroes entries 3, 4, 6, 7 ...; operator 6 zeroes entries 2, 5, 8 ...
        const int m = static_cast<int>(b);
        for (int j = 0; s + j < n; ++j) {
            const bool multiple = j % m == 0;
            // Operator 6 zeroes the multiples of m; operator 5 zeroes the rest.
            if (multiple == (op == 6)) {
                d[s + j] = 0.0f;
            }
        }
        break;
    }
    case 7: // random scale
    case 8: // random gain
    {
        copySpectrum(src, dst);
        // A new generator per call draws one value for each of the 256 entries in order. The
        // values therefore depend only on the seed, not on the amplitudes.
        RandomGenerator generator = RandomGenerator::fromIndex(static_cast<std::uint32_t>(seedOf(a)));
        for (int i = 0; i < n; ++i) {
            // For operator 8 the dB value is b × u, with u in [0, 1): from 0 dB up to, but not
            // reaching, b dB.
            d[i] *= op == 7 ? uniform(generator) : dbToGain(b * uniform(generator));
        }
        break;
    }
    case 9: // tilt above
        copySpectrum(src, dst);
        tiltAbove(d, startIndex(a), b);
        break;
    case 10: // add constant
    {
        copySpectrum(src, dst);
        const float gain = dbToGain(b);
        for (int i = startIndex(a); i < n; ++i) {
            d[i] += gain;
        }
        break;
    }
    case 11: // add shifted copy
    {
        copySpectrum(src, dst);
        const int s = startIndex(a);
        const float gain = dbToGain(b);
        for (int i = s; i < n; ++i) {
            // Example: s = 2: entry 2 gets gain × in[0] and entry 3 gets gain × in[1]. Entries
            // below s keep only the copy of src.
            d[i] += gain * in[i - s];
        }
        break;
    }
    case 12: // add stretched copy
    {
        copySpectrum(src, dst);
        const int s = startIndex(a);
        const float gain = dbToGain(b);
        // s is at least 1 by validation, so the loop ends. Example: s = 2: in[0] goes to d[2], up
        // to in[126] going to d[254]. s = 256 from the clamp adds nothing.
        for (int j = 0; s * (j + 1) < n; ++j) {
            d[s * (j + 1)] += gain * in[j];
        }
        break;
    }
    case 13: // add echoed copies
    case 14: // add stretched echoes
    {
        copySpectrum(src, dst);
        const int s = startIndex(a);
        const float gain = dbToGain(b);
        // Multiplying by gain once per echo gives the r-th copy gain^r, which is r × b dB.
        // Example: b = -6: the first echo is scaled by about 0.501 and the second by about 0.251.
        float echoGain = 1.0f;
        // s >= 1, so there are at most 255 echoes; shifts of 256 or more would add nothing.
        for (int r = 1; r * s < n; ++r) {
            echoGain *= gain; // g^r
            const int shift = r * s;
            if (op == 13) {
                for (int i = shift; i < n; ++i) {
                    d[i] += echoGain * in[i - shift];
                }
            } else {
                for (int j = 0; shift * (j + 1) < n; ++j) {
                    d[shift * (j + 1)] += echoGain * in[j];
                }
            }
        }
        break;
    }
    case 15: // random erase above
    case 16: // random erase below
    {
        copySpectrum(src, dst);
        const int s = startIndex(a);
        RandomGenerator generator = RandomGenerator::fromIndex(static_cast<std::uint32_t>(seedOf(b)));
        // Operator 15 covers s + 1 .. 255, which is empty for s >= 255. Operator 16 covers 0 .. s,
        // with s <= 255 by validation.
        const int first = op == 15 ? s + 1 : 0;
        const int last = op == 15 ? n - 1 : s;
        for (int i = first; i <= last; ++i) {
            // uniform lies in [0, 1), so a c of 0 or less erases nothing and a c of 1 or more
            // erases every entry in the range.
            if (uniform(generator) < c) { // one draw per entry, erased or not
                d[i] = 0.0f;
            }
        }
        break;
    }
    case 17: // erase band starts
    case 18: // keep band starts
    {
        // Logarithmic bands from s upwards, each b times as wide as the one before, the first c
        // wide: band(i) = floor(ln((i - s + 2) / c) / ln(b)), in float.
        copySpectrum(src, dst);
        const int s = startIndex(a);
        // Validation guarantees c > 0 and log(b) != 0, so both reciprocals are finite.
        const float inverseWidth = 1.0f / c;
        const float inverseLogGrowth = 1.0f / maths::log(b);
        // Example with c = 2, b = 2: entry s has 0 and entry s + 1 has 0.58, so both lie in band
        // 0; entry s + 3 has 1.32, so it lies in band 1. A first band of -2 equals this starting
        // value, so it is not taken as a start.
        float previous = -2.0f;
        for (int i = s; i < n; ++i) {
            const float band =
                std::floor(maths::log(static_cast<float>(i - s + 2) * inverseWidth) * inverseLogGrowth);
            // Operator 17 zeroes each entry whose band differs from the band before it. Operator
            // 18 zeroes each entry that shares the previous band.
            if (op == 17) {
                if (band != previous) {
                    d[i] = 0.0f;
                    previous = band;
                }
            } else if (band == previous) {
                d[i] = 0.0f;
            } else {
                previous = band;
            }
        }
        break;
    }
    case 19: // reverse (the phases of dst stay as they are)
        // No copy is needed: every amplitude of dst is written, with entry 0 (the fundamental)
        // going to entry 255.
        for (int i = 0; i < n; ++i) {
            d[n - 1 - i] = in[i];
        }
        break;
    case 20: // Gaussian gain
        copySpectrum(src, dst);
        // a is not truncated here, so the centre can fall between entries.
        gaussianGain(d, a, b, c);
        break;
    case 21: // mirror and shift (the phases of dst stay as they are)
    {
        // s lies in 0 .. 256 by validation. Example: s = 3 gives d[0..2] = in[2], in[1], in[0] and
        // d[3..255] = in[0..252]. s = 256 fills everything with the mirror.
        const int s = startIndex(a);
        for (int k = 0; k < s; ++k) {
            d[k] = in[s - 1 - k];
        }
        for (int j = 0; j < n - s; ++j) {
            d[s + j] = in[j];
        }
        break;
    }
    case 22: // tilt below
        copySpectrum(src, dst);
        tiltBelow(d, startIndex(a), b);
        break;
    case 23: // tilt both sides: below trunc(a) and above trunc(b), both with the slope c
        copySpectrum(src, dst);
        // Both tilts act on the same d. If trunc(b) < trunc(a), the entries from b to a - 1
        // receive both tilts.
        tiltBelow(d, startIndex(a), c);
        tiltAbove(d, startIndex(b), c);
        break;
    case 24: // sine comb
    case 25: // inverted sine comb
    {
        copySpectrum(src, dst);
        // b is at least 1/65536 in magnitude, so this is finite. A negative b makes theta run
        // downwards as i grows.
        const float inversePeriod = 1.0f / b;
        for (int i = 0; i < n; ++i) {
            // Adding 2π keeps the dividend positive for moderate a; fmod keeps the sign of a
            // negative dividend, which gives the negated factor. Example: a = 0, b = 4: entry 2
            // has theta π/2 and a factor of 1, and entry 4 lands on a zero of the comb.
            const float theta = std::fmod(kPi * static_cast<float>(i) * inversePeriod - a + kTwoPi, kPi);
            d[i] *= op == 24 ? maths::sin(theta) : 1.0f - maths::sin(theta);
        }
        break;
    }
    case 26: // random Gaussian gains: bumps of width b / 2 every b entries, random gains of sd c dB
    {
        copySpectrum(src, dst);
        RandomGenerator generator = RandomGenerator::fromIndex(static_cast<std::uint32_t>(seedOf(a)));
        // Example: b = 64: width 32 and end 320, so the bumps are centred at 32, 96, 160, 224 and
        // 288, five in all.
        const float width = b * 0.5f;
        const float end = static_cast<float>(n) + b;
        for (float centre = width; centre < end; centre += b) {
            // Each bump takes one normal value, which is two uniform draws, in the order of its
            // centre.
            const float gainDb = standardNormal(generator) * c;
            gaussianGain(d, centre, width, gainDb);
        }
        break;
    }
    case 27: // add alternating series
    {
        copySpectrum(src, dst);
        const int s = startIndex(a);
        const float gain = dbToGain(b);
        float sign = 1.0f;
        // The sign flips once per entry added. Example: s = 0, b = 0: entries 0, 2 and 4 get +1,
        // -1/9 and +1/25.
        for (int i = s; i < n; i += 2) {
            const float k = static_cast<float>(i - s + 1);
            d[i] += gain * sign / (k * k);
            sign = -sign;
        }
        break;
    }
    default:
        return src;
    }
    return dst;
}

// current is always the source or the output of an earlier stage, never stageOutputs[stage], so
// src and dst always differ. The source is never written and stays zero. If every stage is
// skipped, the source itself is returned.
const Spectrum& SpectrumChain::evaluate() noexcept {
    const Spectrum* current = &source;
    for (int stage = 0; stage < kChainStages; ++stage) {
        current = &applySpectrumOperator(operators[stage], *current, stageOutputs[stage], arguments[stage][0],
                                         arguments[stage][1], arguments[stage][2]);
    }
    return *current;
}

} // namespace tonegraph
