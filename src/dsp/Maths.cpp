// Elementary functions from exact IEEE operations: argument reduction by constants split so that
// their products with whole numbers are exact, then minimax polynomials on the reduced range (the
// classic fdlibm designs: a rational form for e^r, an odd series in s = f / (2 + f) for
// ln(1 + f), and sine/cosine kernels on [-pi/4, pi/4]). No step depends on the C runtime's own
// transcendental functions, so every platform computes the same bits.
#include "dsp/Maths.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tonegraph::maths {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Adding and then subtracting 1.5 x 2^52 rounds a double below 2^51 in size to a whole number
// (to nearest, ties to even), since the sum has no bits below the units.
constexpr double kRoundingShifter = 0x1.8p52;
double roundToWhole(double x) noexcept {
    return (x + kRoundingShifter) - kRoundingShifter;
}

// The biased binary exponent of x (0 for zero and subnormals).
int exponentBits(double x) noexcept {
    return static_cast<int>((std::bit_cast<std::uint64_t>(x) >> 52) & 0x7ff);
}

// x with the low 32 bits of its significand cleared: products of it with a 33-bit constant stay
// exact enough for the hi/lo splits below.
double upperHalf(double x) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & 0xffffffff00000000ULL);
}

// 2^k for -1022 <= k <= 1023.
double powerOfTwo(int k) noexcept {
    return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

// y x 2^k for y near 1 and -1080 <= k <= 1025, rounded once: results below the normal range are
// scaled in two steps of which only the last rounds.
double scaleByPowerOfTwo(double y, int k) noexcept {
    if (k > 1023) {
        return y * 0x1p1023 * powerOfTwo(k - 1023);
    }
    if (k < -1021) {
        return y * powerOfTwo(k + 1000) * 0x1p-1000;
    }
    return y * powerOfTwo(k);
}

// a x b = product + error exactly (Dekker's product: each factor split into two 26-bit halves).
struct ExactProduct {
    double product;
    double error;
};
void splitHalves(double a, double& high, double& low) noexcept {
    const double scaled = 134217729.0 * a; // 2^27 + 1
    high = scaled - (scaled - a);
    low = a - high;
}
ExactProduct exactProduct(double a, double b) noexcept {
    const double product = a * b;
    double aHigh, aLow, bHigh, bLow;
    splitHalves(a, aHigh, aLow);
    splitHalves(b, bHigh, bLow);
    const double error = ((aHigh * bHigh - product) + aHigh * bLow + aLow * bHigh) + aLow * bLow;
    return {product, error};
}

// ln 2 = kLn2High + kLn2Low, the high part with 32 significant bits so that k x kLn2High is exact
// for every |k| < 2^21.
constexpr double kLn2High = 0x1.62e42feep-1;
constexpr double kLn2Low = 0x1.a39ef35793c76p-33;
constexpr double kLn2 = 0x1.62e42fefa39efp-1;      // ln 2 rounded
constexpr double kLn2Tail = 0x1.abc9e3b39803fp-56; // ln 2 - kLn2
constexpr double kInverseLn2 = 0x1.71547652b82fep+0;
constexpr double kExpLargest = 0x1.62e42fefa39efp+9;   // above: e^x overflows
constexpr double kExpSmallest = -0x1.74910d52d3052p+9; // below: e^x rounds to 0

// e^r = 1 + 2r / (R(r) - r) with R(r) = r (e^r + 1) / (e^r - 1) = 2 + r^2/6 - ..., approximated
// on |r| <= ln(2)/2 by 2 + t P(t), t = r^2, with an error below 2^-58.
constexpr double kExpP1 = 1.66666666666666019037e-01;
constexpr double kExpP2 = -2.77777777770155933842e-03;
constexpr double kExpP3 = 6.61375632143793436117e-05;
constexpr double kExpP4 = -1.65339022054652515390e-06;
constexpr double kExpP5 = 4.13813679705723846039e-08;

// 2^k x e^(high - low), |high - low| <= about ln(2)/2, with low the small correction.
double expReduced(double high, double low, int k) noexcept {
    const double r = high - low;
    const double t = r * r;
    const double c = r - t * (kExpP1 + t * (kExpP2 + t * (kExpP3 + t * (kExpP4 + t * kExpP5))));
    const double y = 1.0 - ((low - (r * c) / (2.0 - c)) - high);
    return scaleByPowerOfTwo(y, k);
}

// e^(high + low) for a value split in two; |high| <= kExpLargest.
double expOfSum(double high, double low) noexcept {
    const double k = roundToWhole(high * kInverseLn2);
    return expReduced(high - k * kLn2High, k * kLn2Low - low, static_cast<int>(k));
}

// x = 2^k (1 + f) with sqrt(2)/2 <= 1 + f < sqrt(2), for finite x > 0. With s = f / (2 + f),
// ln(1 + f) = f - (hfsq - s (hfsq + R)), hfsq = f^2 / 2 and R = s^2 Lg(s^2) the minimax series
// (error below 2^-58 on the range).
struct LogParts {
    int k;
    double f;
    double s;
    double hfsq;
    double r;
};
constexpr double kLg1 = 6.666666666666735130e-01;
constexpr double kLg2 = 3.999999999940941908e-01;
constexpr double kLg3 = 2.857142874366239149e-01;
constexpr double kLg4 = 2.222219843214978396e-01;
constexpr double kLg5 = 1.818357216161805012e-01;
constexpr double kLg6 = 1.531383769920937332e-01;
constexpr double kLg7 = 1.479819860511658591e-01;
constexpr double kSqrt2 = 0x1.6a09e667f3bcdp+0;

LogParts logParts(double x) noexcept {
    int k = 0;
    if (x < 0x1p-1022) {
        x *= 0x1p54; // subnormal: make it normal first
        k = -54;
    }
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    k += static_cast<int>(bits >> 52) - 1023;
    double m = std::bit_cast<double>((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
    if (m >= kSqrt2) {
        m *= 0.5;
        k += 1;
    }
    const double f = m - 1.0; // exact
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
    const double t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
    return {k, f, s, 0.5 * f * f, t2 + t1};
}

// NaN, negative, zero and infinite arguments of the logarithms; false for finite x > 0.
bool logSpecial(double x, double& result) noexcept {
    if (x != x || x == kInfinity) {
        result = x;
    } else if (x < 0.0) {
        result = kNaN;
    } else if (x == 0.0) {
        result = -kInfinity;
    } else {
        return false;
    }
    return true;
}

// ln(1 + f) as high + low, high with 33 significant bits, for the base-2 and base-10 logarithms.
void logOnePlusSplit(const LogParts& p, double& high, double& low) noexcept {
    high = upperHalf(p.f - p.hfsq);
    low = (p.f - high) - p.hfsq + p.s * (p.hfsq + p.r);
}

// pi/2 in three 33-bit parts, each followed by the rest rounded: n x part is exact for
// |n| < 2^20, and each step of the reduction takes 33 more bits of pi/2 into account.
constexpr double kPiOver2Part1 = 0x1.921fb544p+0;
constexpr double kPiOver2Rest1 = 0x1.0b4611a626331p-34;
constexpr double kPiOver2Part2 = 0x1.0b4611a6p-34;
constexpr double kPiOver2Rest2 = 0x1.3198a2e037073p-69;
constexpr double kPiOver2Part3 = 0x1.3198a2ep-69;
constexpr double kPiOver2Rest3 = 0x1.b839a252049c1p-104;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kQuarterPi = 0x1.921fb54442d18p-1;
constexpr double kTwoPi = 0x1.921fb54442d18p+2;
constexpr double kReductionLimit = 0x1p20 * 0x1.921fb54442d18p+0;

// x = quadrant x pi/2 + (high + low), |high + low| <= about pi/4.
struct Reduced {
    int quadrant;
    double high;
    double low;
};
Reduced reduce(double x) noexcept {
    if (std::fabs(x) <= kQuarterPi) {
        return {0, x, 0.0};
    }
    if (std::fabs(x) > kReductionLimit) {
        // Too large for exact multiples of the parts: first take out whole turns of the double
        // nearest 2 pi (fmod is exact), which bounds the result at the cost of accuracy.
        x = std::fmod(x, kTwoPi);
    }
    const double n = roundToWhole(x * kTwoOverPi);
    double r = x - n * kPiOver2Part1;
    double w = n * kPiOver2Rest1;
    double y = r - w;
    const int exponent = exponentBits(x);
    if (exponent - exponentBits(y) > 16) {
        // Cancellation: take the next 33 bits of pi/2.
        double t = r;
        w = n * kPiOver2Part2;
        r = t - w;
        w = n * kPiOver2Rest2 - ((t - r) - w);
        y = r - w;
        if (exponent - exponentBits(y) > 49) {
            t = r;
            w = n * kPiOver2Part3;
            r = t - w;
            w = n * kPiOver2Rest3 - ((t - r) - w);
            y = r - w;
        }
    }
    return {static_cast<int>(n) & 3, y, (r - y) - w};
}

// sin(x + y) and cos(x + y) on |x| <= pi/4, y a tiny correction; polynomial errors below 2^-58.
constexpr double kS1 = -1.66666666666666324348e-01;
constexpr double kS2 = 8.33333333332248946124e-03;
constexpr double kS3 = -1.98412698298579493134e-04;
constexpr double kS4 = 2.75573137070700676789e-06;
constexpr double kS5 = -2.50507602534068634195e-08;
constexpr double kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02;
constexpr double kC2 = -1.38888888888741095749e-03;
constexpr double kC3 = 2.48015872894767294178e-05;
constexpr double kC4 = -2.75573143513906633035e-07;
constexpr double kC5 = 2.08757232129817482790e-09;
constexpr double kC6 = -1.13596475577881948265e-11;

double sineKernel(double x, double y) noexcept {
    const double z = x * x;
    const double w = z * z;
    const double r = kS2 + z * (kS3 + z * kS4) + z * w * (kS5 + z * kS6);
    const double v = z * x;
    if (y == 0.0) {
        return x + v * (kS1 + z * r);
    }
    return x - ((z * (0.5 * y - v * r) - y) - v * kS1);
}

double cosineKernel(double x, double y) noexcept {
    const double z = x * x;
    const double w = z * z;
    const double r = z * (kC1 + z * (kC2 + z * kC3)) + w * w * (kC4 + z * (kC5 + z * kC6));
    const double halfZ = 0.5 * z;
    const double oneMinus = 1.0 - halfZ;
    return oneMinus + (((1.0 - oneMinus) - halfZ) + (z * r - x * y));
}

} // namespace

// Below 2^-26, x^3 / 6 is less than half an ulp of x: sin x and tan x round to x itself (and keep
// the sign of a zero).
constexpr double kTinyAngle = 0x1p-26;

double sin(double x) noexcept {
    if (!std::isfinite(x)) {
        return x - x; // NaN for NaN and infinities
    }
    if (std::fabs(x) < kTinyAngle) {
        return x;
    }
    const Reduced a = reduce(x);
    switch (a.quadrant) {
    case 0:
        return sineKernel(a.high, a.low);
    case 1:
        return cosineKernel(a.high, a.low);
    case 2:
        return -sineKernel(a.high, a.low);
    default:
        return -cosineKernel(a.high, a.low);
    }
}

double cos(double x) noexcept {
    if (!std::isfinite(x)) {
        return x - x;
    }
    const Reduced a = reduce(x);
    switch (a.quadrant) {
    case 0:
        return cosineKernel(a.high, a.low);
    case 1:
        return -sineKernel(a.high, a.low);
    case 2:
        return -cosineKernel(a.high, a.low);
    default:
        return sineKernel(a.high, a.low);
    }
}

double tan(double x) noexcept {
    if (!std::isfinite(x)) {
        return x - x;
    }
    if (std::fabs(x) < kTinyAngle) {
        return x;
    }
    const Reduced a = reduce(x);
    const double s = sineKernel(a.high, a.low);
    const double c = cosineKernel(a.high, a.low);
    return (a.quadrant & 1) == 0 ? s / c : -c / s;
}

double exp(double x) noexcept {
    if (x != x) {
        return x;
    }
    if (x > kExpLargest) {
        return kInfinity;
    }
    if (x < kExpSmallest) {
        return 0.0;
    }
    return expOfSum(x, 0.0);
}

double exp2(double x) noexcept {
    if (x != x) {
        return x;
    }
    if (x > 1025.0) {
        return kInfinity;
    }
    if (x < -1080.0) {
        return 0.0;
    }
    // 2^x = 2^k e^(r ln 2) with k the nearest whole number and r = x - k exact; r ln 2 is formed
    // exactly as a sum of two doubles, so whole x give exact powers of two.
    const double k = roundToWhole(x);
    const double r = x - k;
    const ExactProduct p = exactProduct(r, kLn2);
    return expReduced(p.product, -(p.error + r * kLn2Tail), static_cast<int>(k));
}

double log(double x) noexcept {
    double special;
    if (logSpecial(x, special)) {
        return special;
    }
    const LogParts p = logParts(x);
    const double k = p.k;
    return k * kLn2High - ((p.hfsq - (p.s * (p.hfsq + p.r) + k * kLn2Low)) - p.f);
}

double log2(double x) noexcept {
    double special;
    if (logSpecial(x, special)) {
        return special;
    }
    constexpr double kInverseLn2High = 0x1.71547652p+0; // 1 / ln 2 in 33 bits
    constexpr double kInverseLn2Low = 0x1.705fc2eefa2p-33;
    const LogParts p = logParts(x);
    double high, low;
    logOnePlusSplit(p, high, low);
    double valueHigh = high * kInverseLn2High;
    double valueLow = (low + high) * kInverseLn2Low + low * kInverseLn2High;
    // k + value: add the whole part first so that powers of two come out exact.
    const double k = p.k;
    const double sum = k + valueHigh;
    valueLow += (k - sum) + valueHigh;
    valueHigh = sum;
    return valueLow + valueHigh;
}

double log10(double x) noexcept {
    double special;
    if (logSpecial(x, special)) {
        return special;
    }
    constexpr double kInverseLn10High = 0x1.bcb7b152p-2; // 1 / ln 10 in 33 bits
    constexpr double kInverseLn10Low = 0x1.b9438ca9aadd5p-36;
    constexpr double kLog10Of2High = 0x1.34413508p-2; // log10(2) in 32 bits
    constexpr double kLog10Of2Low = 0x1.f79fef311f12bp-34;
    const LogParts p = logParts(x);
    double high, low;
    logOnePlusSplit(p, high, low);
    const double k = p.k;
    const double whole = k * kLog10Of2High;
    const double valueHigh = high * kInverseLn10High;
    double valueLow = k * kLog10Of2Low + (low + high) * kInverseLn10Low + low * kInverseLn10High;
    const double sum = whole + valueHigh;
    valueLow += (whole - sum) + valueHigh;
    return valueLow + sum;
}

double pow(double x, double y) noexcept {
    if (y == 0.0 || x == 1.0) {
        return 1.0;
    }
    if (x != x || y != y) {
        return x + y;
    }
    if (y == 1.0) {
        return x;
    }
    if (y == 2.0) {
        return x * x;
    }
    bool negative = false;
    if (std::signbit(x)) {
        const bool whole = std::trunc(y) == y;
        if (!whole && std::isfinite(y)) {
            return kNaN;
        }
        // An odd whole exponent keeps the sign (every double above 2^53 is even).
        negative = whole && std::fabs(y) < 0x1p53 && std::trunc(y * 0.5) != y * 0.5;
        x = -x;
        if (x == 1.0) {
            return negative ? -1.0 : 1.0;
        }
    }
    const double sign = negative ? -1.0 : 1.0;
    if (x == 0.0) {
        return sign * (y > 0.0 ? 0.0 : kInfinity);
    }
    if (x == kInfinity) {
        return sign * (y > 0.0 ? kInfinity : 0.0);
    }
    if (std::isinf(y)) {
        return (x < 1.0) == (y > 0.0) ? 0.0 : kInfinity;
    }
    if (x == 2.0) {
        return sign * exp2(y);
    }
    // ln x as high + low to about 2^-55 relative: the parts of ln(1 + f) are summed with their
    // rounding errors kept (f^2 / 2 from an exact product), then k ln 2 is added.
    const LogParts p = logParts(x);
    const ExactProduct square = exactProduct(p.f, p.f);
    const double halfSquare = 0.5 * square.product;
    const double t = p.f - halfSquare; // f - f^2/2 with its rounding error te below
    const double te = ((p.f - t) - halfSquare);
    const double tail = te - 0.5 * square.error + p.s * (p.hfsq + p.r);
    const double k = p.k;
    const double whole = k * kLn2High; // exact
    const double logHigh0 = whole + t;
    const double logLow0 = ((whole - logHigh0) + t) + tail + k * kLn2Low;
    const double logHigh = logHigh0 + logLow0;
    const double logLow = logLow0 - (logHigh - logHigh0);
    // y ln x as high + low, then e^(high + low).
    const ExactProduct z = exactProduct(y, logHigh);
    const double zLow0 = z.error + y * logLow;
    const double zHigh = z.product + zLow0;
    const double zLow = zLow0 - (zHigh - z.product);
    if (zHigh > kExpLargest) {
        return sign * kInfinity;
    }
    if (zHigh < kExpSmallest) {
        return sign * 0.0;
    }
    return sign * expOfSum(zHigh, zLow);
}

} // namespace tonegraph::maths
