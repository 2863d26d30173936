// Linear ramps computed as running sums (start, start + step, (start + step) + step, ...), the form
// in which gains and positions glide across a block, set out ahead of the loop that uses them so
// that loop vectorises while every value keeps the running sum's bits.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace tonegraph {

// How many values of a ramp callers set out at a time (a small array on the stack).
inline constexpr int kRampRun = 64;

// The exponent e of the lowest set bit of a finite float: the value is an integer multiple of 2^e.
// Zero gives a large value (it is a multiple of every power of two); NaN and infinity give none.
inline constexpr int kNoLowestBit = 1000;
inline int lowestBitExponent(float value) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const int biased = static_cast<int>((bits >> 23) & 0xffu);
    std::uint32_t significand = bits & 0x7fffffu;
    if (biased != 0) {
        significand |= 0x800000u;
    }
    if (significand == 0) {
        return kNoLowestBit;
    }
    // A normal float is significand x 2^(biased - 150), a subnormal one significand x 2^-149.
    return std::countr_zero(significand) + (biased != 0 ? biased - 150 : -149);
}

// Whether start + n x step is a float for every n in 0..count. Then each addition of a running
// sum start + step + step ... is exact, and its n-th value equals start + n x step computed as
// one product and one sum. Both values are multiples of 2^q, the coarser of their lowest bits;
// so is every start + n x step, and such a multiple below 2^(24 + q) in size has at most 24
// significant bits. The bound is summed in double, where it is exact at the sizes that matter.
inline bool isExactRamp(float start, float step, int count) noexcept {
    if (!std::isfinite(start) || !std::isfinite(step)) {
        return false;
    }
    const int startBit = lowestBitExponent(start);
    const int stepBit = lowestBitExponent(step);
    const int q = startBit < stepBit ? startBit : stepBit;
    if (q == kNoLowestBit) {
        return true;
    }
    const double reach = std::fabs(static_cast<double>(start)) + count * std::fabs(static_cast<double>(step));
    return reach < std::ldexp(1.0, 24 + q);
}

// The first `count` values of the running sum start, start + step, (start + step) + step, ...
// into values; returns the value after them (the sum after `count` additions). Where the ramp is
// exact (above) the values are computed independently and the loop vectorises; otherwise they are
// summed one by one. The bits are those of the running sum either way (value 0 is start itself, so
// even a start of -0 survives).
inline float fillRamp(float* values, float start, float step, int count) noexcept {
    if (count <= 0) {
        return start;
    }
    values[0] = start;
    if (isExactRamp(start, step, count)) {
        for (int n = 1; n < count; ++n) {
            values[n] = start + static_cast<float>(n) * step;
        }
        return start + static_cast<float>(count) * step;
    }
    float value = start;
    for (int n = 1; n < count; ++n) {
        value += step;
        values[n] = value;
    }
    return value + step;
}

} // namespace tonegraph
