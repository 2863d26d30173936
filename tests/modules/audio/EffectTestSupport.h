// Shared pieces of the filter and effect tests: a module that plays prepared signals into a
// patch, single-frequency DFTs, and test signals.
#pragma once

#include "engine/Instrument.h"
#include "graph/Module.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tonegraph::testing {

// Plays `left` and `right` into its output block by block; silence past their ends.
class BufferSource : public Module {
public:
    BufferSource(Voice* v, Instrument* i, int slot) : Module(v, i, slot, 102, 1, 0, 0) {}
    void process(int frames) noexcept override {
        SignalBuffer& out = *outputs[0];
        for (int n = 0; n < frames; ++n) {
            const std::size_t i = position + static_cast<std::size_t>(n);
            out.channel[0][n] = i < left.size() ? left[i] : 0.0f;
            out.channel[1][n] = i < right.size() ? right[i] : 0.0f;
        }
        position += static_cast<std::size_t>(frames);
    }
    std::vector<float> left;
    std::vector<float> right;
    std::size_t position = 0;
};

// Gain in dB of a response at frequency f (Hz): its DFT at that one frequency.
inline double responseDb(const std::vector<float>& h, double f, double sampleRate) {
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < h.size(); ++n) {
        sum += static_cast<double>(h[n]) * std::polar(1.0, -2.0 * std::numbers::pi * f * n / sampleRate);
    }
    return 20.0 * std::log10(std::abs(sum));
}

inline std::vector<float> impulse(std::size_t length, float amplitude = 1.0f) {
    std::vector<float> x(length, 0.0f);
    x[0] = amplitude;
    return x;
}

inline std::vector<float> sine(std::size_t length, double frequency, double sampleRate,
                               double amplitude = 1.0) {
    std::vector<float> x(length);
    for (std::size_t n = 0; n < length; ++n) {
        x[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * n / sampleRate));
    }
    return x;
}

// Uniform white noise in [-amplitude, amplitude) from a fixed seed.
inline std::vector<float> whiteNoise(std::size_t length, std::uint32_t seed, float amplitude = 1.0f) {
    std::vector<float> x(length);
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return x;
}

} // namespace tonegraph::testing
