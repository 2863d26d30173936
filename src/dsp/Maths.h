// The engine's own elementary functions: sine, cosine, tangent, exponentials, logarithms and
// powers, built only from IEEE operations that every platform rounds alike (+, -, x, /, sqrt and
// exact bit manipulation). The C runtimes of different systems round these functions differently
// in the last bit; with these, a song renders to the same samples wherever it is built.
//
// Double versions: sin, cos, exp, exp2, log, log2 and log10 within one unit in the last place
// (ulp) of the true value, tan within 2.5; pow(x, y) within about 1 + |y ln x| / 5 ulp (the error
// of ln x carried as two doubles, to about 2^-55, is scaled by y). exp2 of a whole number, log2
// of a power of two and pow(2, n) are exact. sin, cos and tan reduce their argument with a
// three-part pi/2 and keep their accuracy up to |x| = 2^20 pi/2; beyond it the result is still
// the same everywhere but loses accuracy. Single-precision versions compute in
// double and round once, which is almost always the correctly rounded float.
// Special values follow the C library: NaN in gives NaN, log of 0 is -infinity, log of a negative
// number and sin/cos/tan of an infinity are NaN, exp overflows to infinity and underflows to 0.
#pragma once

namespace tonegraph::maths {

double sin(double x) noexcept;
double cos(double x) noexcept;
double tan(double x) noexcept;
double exp(double x) noexcept;  // e^x
double exp2(double x) noexcept; // 2^x
double log(double x) noexcept;  // natural logarithm
double log2(double x) noexcept;
double log10(double x) noexcept;
double pow(double x, double y) noexcept; // x^y, negative x only with a whole-number y

inline float sin(float x) noexcept {
    return static_cast<float>(sin(static_cast<double>(x)));
}
inline float cos(float x) noexcept {
    return static_cast<float>(cos(static_cast<double>(x)));
}
inline float tan(float x) noexcept {
    return static_cast<float>(tan(static_cast<double>(x)));
}
inline float exp(float x) noexcept {
    return static_cast<float>(exp(static_cast<double>(x)));
}
inline float exp2(float x) noexcept {
    return static_cast<float>(exp2(static_cast<double>(x)));
}
inline float log(float x) noexcept {
    return static_cast<float>(log(static_cast<double>(x)));
}
inline float log2(float x) noexcept {
    return static_cast<float>(log2(static_cast<double>(x)));
}
inline float log10(float x) noexcept {
    return static_cast<float>(log10(static_cast<double>(x)));
}
inline float pow(float x, float y) noexcept {
    return static_cast<float>(pow(static_cast<double>(x), static_cast<double>(y)));
}

} // namespace tonegraph::maths
