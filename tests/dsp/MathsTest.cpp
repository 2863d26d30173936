/*
 * Checks the maths:: functions against long double references, scoring each result by its distance
 * in units in the last place (ulp) of the double result. A parameterised sweep draws 200,000
 * random arguments per case and keeps the worst error. Sine and cosine use references that reduce
 * the argument themselves, while the others call the C library directly. Separate tests cover pow,
 * with an allowance that widens with |y ln x|, then exact powers of two, infinities, NaNs and
 * zeros, huge angles and the float overloads.
 */
#include "dsp/Maths.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace tonegraph {
namespace {

// Distance in units in the last place between a double and a more precise reference.
double ulpError(double value, long double reference) {
    // Rounding the reference to double picks the binade, so the ulp is that of the nearest double:
    // a reference of 1.5 gives exponent 0 and ulp 2^-52.
    const double rounded = static_cast<double>(reference);
    // A zero reference has no ulp: only an exact zero scores 0, and anything else is infinitely
    // wrong.
    if (rounded == 0.0) {
        return value == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    }
    const int exponent = std::ilogb(rounded);
    // Clamping the exponent at -1022 gives every subnormal the fixed ulp 2^-1074. Since the
    // distance is taken to the unrounded reference, a correctly rounded result scores at most 0.5.
    const long double ulp = std::ldexp(1.0L, std::max(exponent, -1022) - 52);
    return static_cast<double>(std::fabs(static_cast<long double>(value) - reference) / ulp);
}

// One row of the accuracy sweep: the function under test, its reference, the argument range, how
// arguments are spread and the worst ulp error it may reach.
struct FunctionCase {
    const char* name;
    double (*ours)(double);
    long double (*reference)(long double);
    double low;
    double high;
    bool logarithmic; // arguments spread evenly in log(x) instead of x
    // Compared with the worst error over all 200,000 arguments, not with an average.
    double allowedUlps;
};

// The C library in long double (64-bit significand on x86) is the reference here: 11 bits more
// than the results, so its own error does not blur an ulp count.
class MathsAccuracy : public testing::TestWithParam<FunctionCase> {};

TEST_P(MathsAccuracy, StaysWithinItsUlpBound) {
    const FunctionCase& c = GetParam();
    std::mt19937_64 random(12345);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double worst = 0.0;
    double worstAt = 0.0;
    for (int i = 0; i < 200000; ++i) {
        const double u = unit(random);
        // In log spacing, u picks a point between log2(low) and log2(high), so each decade gets
        // the same share. For 1e-300..1e300, u = 0.5 lands on 2^0 = 1, whereas linear spacing
        // would put almost every argument above 1e299.
        const double x = c.logarithmic
                             ? std::exp2(std::log2(c.low) + u * (std::log2(c.high) - std::log2(c.low)))
                             : c.low + u * (c.high - c.low);
        const double error = ulpError(c.ours(x), c.reference(x));
        // Strictly greater keeps the first argument that reached the worst error, which the
        // failure message reports.
        if (error > worst) {
            worst = error;
            worstAt = x;
        }
    }
    EXPECT_LE(worst, c.allowedUlps) << c.name << " at " << worstAt;
}

long double referenceExp2(long double x) {
    return std::exp2(x);
}

// Sine and cosine references that reduce the argument themselves: pi/2 in four parts of 40 bits
// (160 bits in all) so that k times each part is exact in long double, then the C library's sinl
// and cosl on |r| <= pi/4 only. An x87 fsin or fcos (which a C runtime may use for long double)
// reduces large arguments with a 66-bit pi and is far off near the zeros of the function.
struct ReducedArgument {
    long double r;
    long long quadrant;
};

ReducedArgument reduceByHalfPi(long double x) {
    constexpr long double kHalfPi[] = {0xc90fdaa221p-39L, 0xd18469898cp-80L, 0xc51701b839p-120L,
                                       0xa252049c11p-160L};
    // k is the nearest whole number of half pis, taken from the first two parts. It needs only to
    // be nearest, because the exact remainder comes from the subtraction below.
    const long double k = std::nearbyint(x / (kHalfPi[0] + kHalfPi[1]));
    long double r = x;
    // The largest part goes first so its product cancels the leading bits of x before the smaller
    // parts refine r. For x = 3, k = 2 and r is 3 - pi, about -0.1416.
    for (const long double part : kHalfPi) {
        r -= k * part;
    }
    // The low two bits of k give k mod 4, also for negative k in two's complement: k = -1 gives
    // quadrant 3.
    return {r, static_cast<long long>(k) & 3};
}

long double referenceSin(long double x) {
    const ReducedArgument a = reduceByHalfPi(x);
    // sin(r + q pi/2) for q = 0 to 3. For x = 3, quadrant 2 gives -sin(-0.1416), about 0.1411.
    const long double values[] = {std::sin(a.r), std::cos(a.r), -std::sin(a.r), -std::cos(a.r)};
    return values[a.quadrant];
}

long double referenceCos(long double x) {
    const ReducedArgument a = reduceByHalfPi(x);
    // cos(r + q pi/2) for q = 0 to 3, with the same reduction as the sine.
    const long double values[] = {std::cos(a.r), -std::sin(a.r), -std::cos(a.r), std::sin(a.r)};
    return values[a.quadrant];
}

long double referenceTan(long double x) {
    // Both factors come from the same reduction. The "tan" row stops at 1.57, just short of pi/2,
    // and allows 2.5 ulp.
    return referenceSin(x) / referenceCos(x);
}

// The "small" and "near 0" / "near 1" rows narrow the range, so errors that the wide rows dilute
// cannot hide. The log rows span 1e-300 to 1e300 in log spacing.
INSTANTIATE_TEST_SUITE_P(
    Functions, MathsAccuracy,
    testing::Values(FunctionCase{"sin small", maths::sin, referenceSin, -0.8, 0.8, false, 0.8},
                    FunctionCase{"sin", maths::sin, referenceSin, -100.0, 100.0, false, 1.0},
                    FunctionCase{"sin near 2^20 pi/2", maths::sin, referenceSin, 1.0e6, 1.6e6, false, 1.0},
                    FunctionCase{"cos small", maths::cos, referenceCos, -0.8, 0.8, false, 0.8},
                    FunctionCase{"cos", maths::cos, referenceCos, -100.0, 100.0, false, 1.0},
                    FunctionCase{"tan", maths::tan, referenceTan, -1.57, 1.57, false, 2.5},
                    FunctionCase{"exp", maths::exp, std::exp, -700.0, 700.0, false, 1.0},
                    FunctionCase{"exp near 0", maths::exp, std::exp, -1.0, 1.0, false, 1.0},
                    FunctionCase{"exp2", maths::exp2, referenceExp2, -1000.0, 1000.0, false, 1.0},
                    FunctionCase{"exp2 near 0", maths::exp2, referenceExp2, -1.0, 1.0, false, 1.0},
                    FunctionCase{"log", maths::log, std::log, 1e-300, 1e300, true, 1.0},
                    FunctionCase{"log near 1", maths::log, std::log, 0.5, 2.0, false, 1.0},
                    FunctionCase{"log2", maths::log2, std::log2, 1e-300, 1e300, true, 1.0},
                    FunctionCase{"log2 near 1", maths::log2, std::log2, 0.5, 2.0, false, 1.0},
                    FunctionCase{"log10", maths::log10, std::log10, 1e-300, 1e300, true, 1.0},
                    FunctionCase{"log10 near 1", maths::log10, std::log10, 0.5, 2.0, false, 1.0}),
    [](const testing::TestParamInfo<FunctionCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            // Test parameter names may hold only letters, digits and underscores, so "sin near
            // 2^20 pi/2" becomes "sin_near_2_20_pi_2".
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

TEST(Maths, PowErrorGrowsOnlyWithTheSizeOfTheExponentTimesLnX) {
    // Bases and exponents as decibel gains, pitch ratios and smoothing factors use them, and wide
    // ones: within an ulp or so while |y ln x| is small, and 1 + |y ln x| / 4 ulp in general.
    struct Range {
        double baseLow, baseHigh, exponentLow, exponentHigh;
    };
    const Range ranges[] = {{10.0, 10.0, -10.0, 10.0},  {2.0, 2.0, -60.0, 60.0},
                            {0.001, 1.0, 0.0, 2000.0},  {0.5, 4.0, -20.0, 20.0},
                            {1e-30, 1e30, -10.0, 10.0}, {1.0, 1.0 + 1e-9, -1e9, 1e9},
                            {0.05, 20.0, -200.0, 200.0}};
    std::mt19937_64 random(99);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const Range& r : ranges) {
        double worst = 0.0;
        double worstSmall = 0.0;
        for (int i = 0; i < 50000; ++i) {
            const double x = r.baseLow + unit(random) * (r.baseHigh - r.baseLow);
            const double y = r.exponentLow + unit(random) * (r.exponentHigh - r.exponentLow);
            // The long double pow of the same double arguments serves as the reference, so only
            // maths::pow's own error is measured.
            const long double reference = std::pow(static_cast<long double>(x), static_cast<long double>(y));
            // Results beyond about 1e±300 are skipped, so every counted case has a normal result.
            if (std::fabs(reference) > 1e300L || std::fabs(reference) < 1e-300L) {
                continue;
            }
            // ln of the result equals y ln x, the size the error allowance grows with.
            const double size = std::fabs(static_cast<double>(std::log(reference)));
            const double error = ulpError(maths::pow(x, y), reference);
            // Dividing by 1 + size/4 turns the bound into a fixed 1: at |y ln x| = 40, up to 11
            // ulp pass.
            worst = std::max(worst, error / (1.0 + size / 4.0));
            // Where |y ln x| is below 4, the raw error must stay within 1 ulp.
            if (size < 4.0) {
                worstSmall = std::max(worstSmall, error);
            }
        }
        EXPECT_LE(worst, 1.0) << "base " << r.baseLow << ".." << r.baseHigh;
        EXPECT_LE(worstSmall, 1.0) << "base " << r.baseLow << ".." << r.baseHigh;
    }
}

TEST(Maths, ExactCases) {
    // Every power of two from the smallest subnormal 2^-1074 to 2^1023 must round-trip exactly
    // through exp2, log2 and pow with base 2.
    for (int k = -1074; k <= 1023; ++k) {
        const double power = std::ldexp(1.0, k);
        ASSERT_EQ(maths::exp2(static_cast<double>(k)), power) << k;
        ASSERT_EQ(maths::log2(power), static_cast<double>(k)) << k;
        ASSERT_EQ(maths::pow(2.0, static_cast<double>(k)), power) << k;
    }
    EXPECT_EQ(maths::exp(0.0), 1.0);
    EXPECT_EQ(maths::log(1.0), 0.0);
    EXPECT_EQ(maths::log10(1.0), 0.0);
    EXPECT_EQ(maths::sin(0.0), 0.0);
    EXPECT_TRUE(std::signbit(maths::sin(-0.0)));
    EXPECT_EQ(maths::cos(0.0), 1.0);
    EXPECT_EQ(maths::tan(0.0), 0.0);
    EXPECT_EQ(maths::pow(10.0, 0.0), 1.0);
    EXPECT_EQ(maths::pow(10.0, 2.0), 100.0);
    EXPECT_EQ(maths::pow(-3.0, 3.0), -27.0);
    EXPECT_EQ(maths::pow(-3.0, 2.0), 9.0);
    EXPECT_EQ(maths::pow(0.7, 1.0), 0.7);
    // -5.75 is -2 plus -3.75, and scaling by 2^-2 is exact, so exp2 must agree with its own value
    // at -3.75 to the bit.
    EXPECT_EQ(maths::exp2(-5.75), 0.25 * std::exp2(-3.75));
    EXPECT_EQ(maths::pow(10.0f, 1.0f), 10.0f);
    EXPECT_EQ(maths::exp2(1.0f), 2.0f);
}

TEST(Maths, SpecialValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(maths::sin(inf)));
    EXPECT_TRUE(std::isnan(maths::cos(-inf)));
    EXPECT_TRUE(std::isnan(maths::tan(nan)));
    EXPECT_TRUE(std::isnan(maths::exp(nan)));
    // ln of the largest double is about 709.78, so exp(710) must overflow to infinity.
    EXPECT_EQ(maths::exp(710.0), inf);
    // ln(2^-1074) is about -744.44, so exp(-746) lies below half the smallest subnormal and rounds
    // to zero.
    EXPECT_EQ(maths::exp(-746.0), 0.0);
    EXPECT_EQ(maths::exp(inf), inf);
    EXPECT_EQ(maths::exp(-inf), 0.0);
    EXPECT_EQ(maths::exp2(1024.0), inf);
    EXPECT_EQ(maths::exp2(-1075.5), 0.0);
    EXPECT_GT(maths::exp(-744.0), 0.0); // a subnormal result, not flushed
    EXPECT_EQ(maths::log(0.0), -inf);
    EXPECT_EQ(maths::log2(-0.0), -inf);
    EXPECT_TRUE(std::isnan(maths::log(-1.0)));
    EXPECT_TRUE(std::isnan(maths::log10(nan)));
    EXPECT_EQ(maths::log(inf), inf);
    // The expected value is -1074 ln 2, the log of 2^-1074.
    EXPECT_NEAR(maths::log(std::numeric_limits<double>::denorm_min()), -744.4400719213812, 1e-12);
    EXPECT_TRUE(std::isnan(maths::pow(-2.0, 0.5)));
    // Zero exponent gives 1 even for a NaN base, and base 1 gives 1 even for a NaN exponent.
    EXPECT_EQ(maths::pow(nan, 0.0), 1.0);
    EXPECT_EQ(maths::pow(1.0, nan), 1.0);
    EXPECT_TRUE(std::isnan(maths::pow(2.0, nan)));
    EXPECT_EQ(maths::pow(0.0, 3.0), 0.0);
    EXPECT_EQ(maths::pow(0.0, -1.0), inf);
    EXPECT_EQ(maths::pow(inf, -2.0), 0.0);
    EXPECT_EQ(maths::pow(0.5, inf), 0.0);
    EXPECT_EQ(maths::pow(0.5, -inf), inf);
    EXPECT_EQ(maths::pow(3.0, inf), inf);
    EXPECT_EQ(maths::pow(10.0, 400.0), inf);
    EXPECT_EQ(maths::pow(10.0, -400.0), 0.0);
    // An odd whole exponent keeps the sign of a negative base, here on overflow.
    EXPECT_EQ(maths::pow(-10.0, 401.0), -inf);
}

TEST(Maths, HugeAnglesStayBounded) {
    // Beyond the exact reduction the results lose accuracy but must stay valid sines and cosines.
    for (double x = 1e7; x < 1e300; x *= 3.7) {
        for (const double angle : {x, -x}) {
            const double s = maths::sin(angle);
            const double c = maths::cos(angle);
            ASSERT_LE(std::fabs(s), 1.0) << angle;
            // The pair must still lie on the unit circle to within 1e-15, whatever its accuracy as
            // an angle.
            ASSERT_NEAR(s * s + c * c, 1.0, 1e-15) << angle;
        }
    }
}

TEST(Maths, SinglePrecisionIsTheRoundedDouble) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> angle(-10.0f, 10.0f);
    for (int i = 0; i < 10000; ++i) {
        const float x = angle(random);
        // The float sine must be bit for bit the double result rounded to float.
        ASSERT_EQ(maths::sin(x), static_cast<float>(maths::sin(static_cast<double>(x))));
        // The other float functions need only agree with the C library to about one float ulp,
        // 1.2e-7 being close to 2^-23.
        ASSERT_NEAR(maths::cos(x), std::cos(x), 1.2e-7f);
        ASSERT_NEAR(maths::exp2(x), std::exp2(x), std::exp2(x) * 1.2e-7f);
        ASSERT_NEAR(maths::pow(10.0f, 0.05f * x), std::pow(10.0f, 0.05f * x), 1.2e-7f * 2.0f);
    }
}

} // namespace
} // namespace tonegraph
