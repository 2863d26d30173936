#include "modules/oscillators/GradientNoise.h"

#include "dsp/RandomGenerator.h"

#include <cmath>
#include <utility>

namespace tonegraph {

namespace {

constexpr std::uint32_t kShuffleSeed = 1469813054u; // used as the generator state itself

// Slope at an integer from its hash: 1..8, negative when bit 3 is set.
inline double gradient(std::int32_t h) noexcept {
    const double magnitude = static_cast<double>((h & 7) + 1);
    return (h & 8) != 0 ? -magnitude : magnitude;
}

// (1 - t^2)^4: fades a ramp out over a distance of one from its integer.
inline double falloff(double t) noexcept {
    const double a = 1.0 - t * t;
    const double a2 = a * a;
    return a2 * a2;
}

} // namespace

GradientNoise::GradientNoise() {
    for (int i = 0; i < 256; ++i) {
        permutationTable[i] = i;
    }
    // Fisher-Yates shuffle: j from i to 255. The product is formed in double, where it is exact,
    // so it stays strictly below 256 - i (in float, 254 + (2 - 2^-22) rounds up to 256).
    RandomGenerator random{kShuffleSeed};
    for (int i = 0; i < 255; ++i) {
        const int n = 256 - i;
        const double draw = static_cast<double>(random.next());
        const int j = static_cast<int>((draw + 1.0) * n * 0.5 + i);
        std::swap(permutationTable[i], permutationTable[j]);
    }
    for (int d = 0; d < 256; ++d) {
        for (int k = 0; k < 256; ++k) {
            hash[256 * d + k] = permutationTable[(permutationTable[k] + d) & 255];
        }
    }
}

float GradientNoise::operator()(double x) const noexcept {
    if (!std::isfinite(x)) {
        return 0.0f;
    }
    // floor in double and reduce modulo the period there: an int would overflow for a long song
    // at a high rate. Every step is exact (a power-of-two scaling, floor, and a difference below the
    // period), so this equals reducing the integer itself.
    const double period = kPeriod;
    const double whole = std::floor(x);
    const double f = x - whole;
    const double reduced = whole - std::floor(whole / period) * period;
    const int i = static_cast<int>(reduced);
    const std::int32_t h0 = hash[i];
    const std::int32_t h1 = hash[(i + 1) & (kPeriod - 1)];
    const double g = f - 1.0;
    const double value = f * falloff(f) * gradient(h0) + g * falloff(g) * gradient(h1);
    return static_cast<float>(0.25 * value);
}

const GradientNoise& gradientNoise() {
    static const GradientNoise table;
    return table;
}

} // namespace tonegraph
