// Small numeric functions shared by the modules: decibels to gain, base-2 logarithm, a minimum
// with a fixed rule for NaN, and power-of-two rounding for delay-line sizes.
#pragma once

#include "dsp/Maths.h"

#include <cmath>
#include <cstdint>

namespace tonegraph {

// 10^(dB / 20) in single precision. dB: any finite value.
inline float dbToGain(float db) noexcept {
    return maths::pow(10.0f, 0.05f * db);
}

// ln(x) / ln(2) in single precision.
inline float log2(float x) noexcept {
    return maths::log(x) / maths::log(2.0f);
}

// b when b < a, otherwise a: equal values and a NaN b give a.
inline float minimum(float a, float b) noexcept {
    return b < a ? b : a;
}
inline double minimum(double a, double b) noexcept {
    return b < a ? b : a;
}

// The smallest power of two that is at least n; 1 for n = 0 (a length of zero is never useful).
// Values above 2^31 have no 32-bit answer and give 0.
constexpr std::uint32_t nextPowerOfTwo(std::uint32_t n) noexcept {
    if (n == 0) {
        return 1;
    }
    n -= 1;
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    return n + 1;
}

} // namespace tonegraph
