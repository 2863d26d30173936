#include "modules/oscillators/SpectrumChain.h"

#include "dsp/Maths.h"
#include "dsp/Numeric.h"

#include <algorithm>
#include <cmath>

namespace tonegraph {

namespace {

constexpr int n = kChainHarmonics;
constexpr float kPi = 3.14159274f;    // pi in float (3.1415927410125732)
constexpr float kTwoPi = 6.28318548f; // 2 pi in float (6.2831854820251465)
// Gaussian widths and comb periods below this divide by (nearly) zero: 2 b^2 would underflow.
constexpr float kSmallestDivisor = 1.0f / 65536;
// Operator 26 places its bumps b entries apart: at least this far, so that its loop advances and
// runs at most 16 x 256 + 2 times.
constexpr float kSmallestBumpSpacing = 1.0f / 16;

const char* const kOperatorNames[kSpectrumOperatorCount] = {
    "identity",
    "add series",
    "add odd series",
    "add every third",
    "add partial",
    "keep every m-th",
    "drop every m-th",
    "random scale",
    "random gain",
    "tilt above",
    "add constant",
    "add shifted copy",
    "add stretched copy",
    "add echoed copies",
    "add stretched echoes",
    "random erase above",
    "random erase below",
    "erase band starts",
    "keep band starts",
    "reverse",
    "Gaussian gain",
    "mirror and shift",
    "tilt below",
    "tilt both sides",
    "sine comb",
    "inverted sine comb",
    "random Gaussian gains",
    "add alternating series",
};

// Collects the argument checks of one stage; the first failure is kept as the message.
class StageCheck {
public:
    StageCheck(int op, std::string* why) : op(op), why(why) {}

    bool valid() const { return ok; }

    // A finite number.
    void finite(char name, float value) {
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
        const long long whole = static_cast<long long>(value);
        if (whole < lowest || whole > highest) {
            std::string range = "must be at least " + std::to_string(lowest);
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
    void fail(char name, float value, const std::string& rule) {
        ok = false;
        if (why != nullptr) {
            *why = "spectrum operator " + std::to_string(op) + " (" + kOperatorNames[op] + "): argument " +
                   name + " = " + std::to_string(value) + " " + rule;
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
    return static_cast<int>(std::min(static_cast<long long>(a), static_cast<long long>(n)));
}

int seedOf(float value) {
    return static_cast<int>(value);
}

// A uniform value in [0, 1) from the generator.
float uniform(RandomGenerator& generator) {
    return (generator.next() + 1.0f) * 0.5f;
}

void copySpectrum(const Spectrum& src, Spectrum& dst) {
    for (int i = 0; i < n; ++i) {
        dst.amplitudes[i] = src.amplitudes[i];
        dst.phases[i] = src.phases[i];
    }
}

// D[i] x= G((log2(i + 1) - log2(s + 1)) x slope) for i = s .. n-1: a tilt in dB per octave above s.
void tiltAbove(float* d, int s, float slope) {
    for (int i = s; i < n; ++i) {
        d[i] *= dbToGain((log2(static_cast<float>(i + 1)) - log2(static_cast<float>(s + 1))) * slope);
    }
}

// D[i] x= G((log2(s + 1) - log2(i + 1)) x slope) for i = 0 .. s-1: the same tilt below s.
void tiltBelow(float* d, int s, float slope) {
    for (int i = 0; i < s; ++i) {
        d[i] *= dbToGain((log2(static_cast<float>(s + 1)) - log2(static_cast<float>(i + 1))) * slope);
    }
}

// D[i] x= G(exp(-(centre - i)^2 / (2 width^2)) x gainDb): a bump of gainDb dB at centre.
void gaussianGain(float* d, float centre, float width, float gainDb) {
    const float twoWidthSquared = 2.0f * width * width;
    for (int i = 0; i < n; ++i) {
        const float distance = centre - static_cast<float>(i);
        d[i] *= dbToGain(maths::exp(-(distance * distance) / twoWidthSquared) * gainDb);
    }
}

// D[i] += G(gainDb) / (i - s + 1) for i = s, s + step, s + 2 step, ...
void addSeries(float* d, int s, int step, float gainDb) {
    const float gain = dbToGain(gainDb);
    for (int i = s; i < n; i += step) {
        d[i] += gain / static_cast<float>(i - s + 1);
    }
}

} // namespace

bool isValidStage(int op, float a, float b, float c, std::string* why) {
    if (op < 0 || op >= kSpectrumOperatorCount) {
        if (why != nullptr) {
            *why = "spectrum operator " + std::to_string(op) + " does not exist (operators are 0 .. " +
                   std::to_string(kSpectrumOperatorCount - 1) + ")";
        }
        return false;
    }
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
        check.require('b', b, b > 0.0f && maths::log(b) != 0.0f,
                      "must be positive and not 1 (the band growth)");
        check.finite('c', c);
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
        check.require('b', b, b >= kSmallestBumpSpacing, "must be at least 1/16 (the spacing of the bumps)");
        check.finite('c', c);
        break;
    default:
        break;
    }
    return check.valid();
}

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
    if (op == 0 || !isValidStage(op, a, b, c)) {
        return src;
    }
    const float* in = src.amplitudes.get();
    float* d = dst.amplitudes.get();
    switch (op) {
    case 1: // add series
    case 2: // add odd series
    case 3: // add every third
        copySpectrum(src, dst);
        addSeries(d, startIndex(a), op, b);
        break;
    case 4: // add partial
        copySpectrum(src, dst);
        d[startIndex(a)] += dbToGain(b);
        break;
    case 5: // keep every m-th
    case 6: // drop every m-th
    {
        copySpectrum(src, dst);
        const int s = startIndex(a);
        const int m = static_cast<int>(b);
        for (int j = 0; s + j < n; ++j) {
            const bool multiple = j % m == 0;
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
        RandomGenerator generator = RandomGenerator::fromIndex(static_cast<std::uint32_t>(seedOf(a)));
        for (int i = 0; i < n; ++i) {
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
            d[i] += gain * in[i - s];
        }
        break;
    }
    case 12: // add stretched copy
    {
        copySpectrum(src, dst);
        const int s = startIndex(a);
        const float gain = dbToGain(b);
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
        float echoGain = 1.0f;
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
        const int first = op == 15 ? s + 1 : 0;
        const int last = op == 15 ? n - 1 : s;
        for (int i = first; i <= last; ++i) {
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
        const float inverseWidth = 1.0f / c;
        const float inverseLogGrowth = 1.0f / maths::log(b);
        float previous = -2.0f;
        for (int i = s; i < n; ++i) {
            const float band =
                std::floor(maths::log(static_cast<float>(i - s + 2) * inverseWidth) * inverseLogGrowth);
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
        for (int i = 0; i < n; ++i) {
            d[n - 1 - i] = in[i];
        }
        break;
    case 20: // Gaussian gain
        copySpectrum(src, dst);
        gaussianGain(d, a, b, c);
        break;
    case 21: // mirror and shift (the phases of dst stay as they are)
    {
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
        tiltBelow(d, startIndex(a), c);
        tiltAbove(d, startIndex(b), c);
        break;
    case 24: // sine comb
    case 25: // inverted sine comb
    {
        copySpectrum(src, dst);
        const float inversePeriod = 1.0f / b;
        for (int i = 0; i < n; ++i) {
            const float theta = std::fmod(kPi * static_cast<float>(i) * inversePeriod - a + kTwoPi, kPi);
            d[i] *= op == 24 ? maths::sin(theta) : 1.0f - maths::sin(theta);
        }
        break;
    }
    case 26: // random Gaussian gains: bumps of width b / 2 every b entries, random gains of sd c dB
    {
        copySpectrum(src, dst);
        RandomGenerator generator = RandomGenerator::fromIndex(static_cast<std::uint32_t>(seedOf(a)));
        const float width = b * 0.5f;
        const float end = static_cast<float>(n) + b;
        for (float centre = width; centre < end; centre += b) {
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

const Spectrum& SpectrumChain::evaluate() noexcept {
    const Spectrum* current = &source;
    for (int stage = 0; stage < kChainStages; ++stage) {
        current = &applySpectrumOperator(operators[stage], *current, stageOutputs[stage], arguments[stage][0],
                                         arguments[stage][1], arguments[stage][2]);
    }
    return *current;
}

} // namespace tonegraph
