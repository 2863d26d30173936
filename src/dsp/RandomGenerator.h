// The program's one pseudo-random generator: a 32-bit linear congruential step, with a float
// view of its low mantissa bits. Every instance is a plain value seeded by a fixed rule, so the
// whole piece renders the same samples on every run.
#pragma once

#include <bit>
#include <cstdint>

namespace tonegraph {

// One step of the generator: state x 1234567 + 890123, modulo 2^32.
constexpr std::uint32_t randomStep(std::uint32_t state) noexcept {
    return state * 1234567u + 890123u;
}

struct RandomGenerator {
    std::uint32_t state = 0;

    // Advances the state and returns it (a raw 32-bit draw).
    std::uint32_t nextState() noexcept { return state = randomStep(state); }

    // Advances the state and returns a float in [-1, 1) with 2^23 equally spaced values: the low
    // 23 bits of the new state become the mantissa of a number in [2, 4), less 3.
    float next() noexcept {
        const std::uint32_t bits = (nextState() & 0x007FFFFFu) | 0x40000000u;
        return std::bit_cast<float>(bits) - 3.0f;
    }

    // The seeding rule: index x 65537, then three steps.
    static constexpr std::uint32_t seedFromIndex(std::uint32_t index) noexcept {
        return randomStep(randomStep(randomStep(index * 65537u)));
    }

    static RandomGenerator fromIndex(std::uint32_t index) noexcept {
        return RandomGenerator{seedFromIndex(index)};
    }
};

} // namespace tonegraph
