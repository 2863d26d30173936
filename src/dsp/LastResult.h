// The last argument and result of a costly pure function (a pow, a tan, a decibel gain), for code
// that repeats its work while its inputs hold still: a call with the argument of the call before,
// compared bit for bit, returns the stored result, the very bits the function would give again.
// Comparing bits rather than values keeps -0 apart from +0, and a NaN argument is always computed.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>

namespace tonegraph {

inline bool sameBits(float a, float b) noexcept {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
inline bool sameBits(double a, double b) noexcept {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
template <typename A, typename B> bool sameBits(const std::pair<A, B>& a, const std::pair<A, B>& b) noexcept {
    return sameBits(a.first, b.first) && sameBits(a.second, b.second);
}

template <typename Argument, typename Result> class LastResult {
public:
    template <typename Function> Result operator()(const Argument& argument, Function function) noexcept {
        if (!valid || !sameBits(argument, lastArgument)) {
            lastArgument = argument;
            lastResult = function(argument);
            valid = true;
        }
        return lastResult;
    }

private:
    Argument lastArgument{};
    Result lastResult{};
    bool valid = false;
};

} // namespace tonegraph
