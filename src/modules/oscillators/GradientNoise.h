// One-dimensional gradient noise: a smooth random function of a real argument, zero at every
// integer, with a random slope at each integer drawn from a shuffled table. The chorus sums a few
// octaves of it to make its delay taps wander.
#pragma once

#include <array>
#include <cstdint>

namespace tonegraph {

class GradientNoise {
public:
    static constexpr int kPeriod = 65536; // the noise repeats after this many units of its argument

    // Builds the tables: a fixed shuffle of 0..255 and the 256 x 256 hash derived from it.
    GradientNoise();

    // The noise at x (any finite value; a non-finite x gives 0). Smooth (its slope is continuous),
    // 0 at every integer, |value| <= 0.6328125, periodic with kPeriod.
    float operator()(double x) const noexcept;

    const std::array<std::int32_t, 256>& permutation() const noexcept { return permutationTable; }
    // Entry 256 d + k = permutation[(permutation[k] + d) AND 255].
    const std::array<std::int32_t, kPeriod>& hashTable() const noexcept { return hash; }

private:
    std::array<std::int32_t, 256> permutationTable{};
    std::array<std::int32_t, kPeriod> hash{};
};

// The program-wide table, built on the first call (the first instrument makes that call at start-up)
// and read-only afterwards.
const GradientNoise& gradientNoise();

} // namespace tonegraph
