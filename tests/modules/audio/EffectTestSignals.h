// Test rig for the effect modules: an instrument audio patch whose output slot holds the effect,
// fed by signal sources in earlier slots, plus the spectrum measurements the tests use.
#pragma once

#include "engine/TestModules.h"

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

namespace tonegraph::testing {

// Writes generate(channel, frame) to every sample of its stereo output; frame counts from the
// source's first block.
class SignalSource : public Module {
public:
    using Generator = std::function<float(int channel, long frame)>;
    SignalSource(Instrument* i, int slot, Generator generator)
        : Module(nullptr, i, slot, 102, 1, 0, 0), generate(std::move(generator)) {}
    void process(int frames) noexcept override {
        SignalBuffer& out = *outputs[0];
        for (int c = 0; c < out.channelCount; ++c) {
            for (int n = 0; n < frames; ++n) {
                out.channel[c][n] = generate(c, frame + n);
            }
        }
        frame += frames;
    }
    Generator generate;
    long frame = 0;
};

inline SignalSource::Generator sineWave(double hertz, double amplitude = 1.0) {
    return [=](int, long n) {
        return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hertz * n / kSampleRate));
    };
}

inline SignalSource::Generator constant(float value) {
    return [=](int, long) { return value; };
}

struct Stereo {
    std::vector<float> channel[2];
};

// An effect in slot 29 (the output) of an instrument audio patch. Sources go into slots 1 and 2.
template <typename Effect> class EffectRig {
public:
    explicit EffectRig(int typeCode) : instrument(makeInstrument()) {
        effect =
            &placeModule(instrument->audioPatch, std::make_unique<Effect>(nullptr, instrument.get(),
                                                                          kInstrumentOutputSlot, typeCode));
    }

    SignalSource& addSource(int slot, SignalSource::Generator generator, int input = 0) {
        auto& source =
            placeModule(instrument->audioPatch,
                        std::make_unique<SignalSource>(instrument.get(), slot, std::move(generator)));
        connect(slot, input);
        return source;
    }
    void connect(int sourceSlot, int input) {
        EXPECT_TRUE(instrument->audioPatch.applyBuildCommand(
            connectCommand(kInstrumentAudioPatch, sourceSlot, 0, kInstrumentOutputSlot, input), nullptr));
    }
    void disconnect(int input) {
        effect->inputs[input] = {};
        instrument->audioPatch.markReachable();
        instrument->audioPatch.assignBuffers();
    }

    // Processes blocks the way an instrument does (patch, then the song position moves on) and
    // appends the effect's output.
    Stereo& run(int blocks) {
        for (int b = 0; b < blocks; ++b) {
            instrument->audioPatch.process(kBlockFrames);
            instrument->advanceBeat();
            const SignalBuffer& out = *effect->outputs[0];
            for (int c = 0; c < 2; ++c) {
                output.channel[c].insert(output.channel[c].end(), out.channel[c],
                                         out.channel[c] + kBlockFrames);
            }
        }
        return output;
    }

    std::unique_ptr<Instrument> instrument;
    Effect* effect = nullptr;
    Stereo output;
};

inline int blocksFor(double seconds) {
    return static_cast<int>(seconds * kSampleRate / kBlockFrames) + 1;
}

// Amplitude of the sinusoid at hertz in x[begin, begin + count): a single DFT bin, exact when the
// window holds a whole number of its cycles.
inline double amplitudeAt(const std::vector<float>& x, double hertz, std::size_t begin, std::size_t count) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double angle = 2.0 * std::numbers::pi * hertz * static_cast<double>(i) / kSampleRate;
        re += x[begin + i] * std::cos(angle);
        im -= x[begin + i] * std::sin(angle);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(count);
}

// Power of each bin 0 .. n/2 of x[begin, begin + n), n a power of two (iterative radix-2 FFT, no
// window).
inline std::vector<double> powerSpectrum(const std::vector<float>& x, std::size_t begin, std::size_t n) {
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = x[begin + i];
    }
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(a[i], a[j]);
        }
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
        const std::complex<double> unit(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += length) {
            std::complex<double> w(1.0);
            for (std::size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + length / 2] * w;
                a[i + k] = u + v;
                a[i + k + length / 2] = u - v;
                w *= unit;
            }
        }
    }
    std::vector<double> power(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        power[k] = std::norm(a[k]);
    }
    return power;
}

inline double decibels(double powerRatio) {
    return 10.0 * std::log10(powerRatio);
}

} // namespace tonegraph::testing
