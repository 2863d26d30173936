#include "graph/SignalBuffer.h"

#include "dsp/RandomGenerator.h"
#include "graph/BufferPool.h"

#include <bit>
#include <cmath>

namespace tonegraph {

namespace {
constexpr std::uint32_t kFirstBufferSeed = 1693469782u;
std::uint32_t bufferSeedState = kFirstBufferSeed;

std::uint32_t nextBufferSeed() noexcept {
    return bufferSeedState = randomStep(bufferSeedState);
}
} // namespace

void SignalBuffer::resetSeedSequence() noexcept {
    bufferSeedState = kFirstBufferSeed;
}

SignalBuffer::SignalBuffer() noexcept : noiseSeed(nextBufferSeed()) {}

SignalBuffer::SignalBuffer(int channels, int frames) {
    allocateChannels(channels, frames);
    noiseSeed = nextBufferSeed();
}

void SignalBuffer::allocateChannels(int channels, int frames) {
    storage = allocateArray<float>(static_cast<std::size_t>(channels) * static_cast<std::size_t>(frames));
    channelCount = channels;
    length = frames;
    for (int c = 0; c < 2; ++c) {
        channel[c] = c < channels ? storage.get() + static_cast<std::size_t>(c) * frames : nullptr;
    }
}

void SignalBuffer::clear() noexcept {
    for (int c = 0; c < channelCount; ++c) {
        float* samples = channel[c];
        for (int i = 0; i < length; ++i) {
            samples[i] = 0.0f;
        }
    }
}

void SignalBuffer::copyTo(SignalBuffer& destination) const noexcept {
    for (int c = 0; c < channelCount; ++c) {
        const float* source = channel[c];
        float* target = destination.channel[c];
        for (int i = 0; i < length; ++i) {
            target[i] = source[i];
        }
    }
}

void SignalBuffer::addInto(SignalBuffer& destination) const noexcept {
    for (int c = 0; c < channelCount; ++c) {
        const float* source = channel[c];
        float* target = destination.channel[c];
        for (int i = 0; i < length; ++i) {
            target[i] += source[i];
        }
    }
}

namespace {
// The noise value of one generator state: sign and mantissa bits 16..22 of the state with the
// exponent fixed at 2^-67.
inline float noiseValue(std::uint32_t state) noexcept {
    return std::bit_cast<float>((state & 0x9E7F0000u) | 0x1E000000u);
}

// Four steps of the generator at once: state x a^4 + c (a^3 + a^2 + a + 1), modulo 2^32.
constexpr std::uint32_t kStepA = 1234567u;
constexpr std::uint32_t kStepC = 890123u;
constexpr std::uint32_t kStep4A = kStepA * kStepA * kStepA * kStepA;
constexpr std::uint32_t kStep4C = kStepC * (kStepA * kStepA * kStepA + kStepA * kStepA + kStepA + 1u);
static_assert(kStep4A * 5u + kStep4C == randomStep(randomStep(randomStep(randomStep(5u)))));
} // namespace

void SignalBuffer::addNoise() noexcept {
    // The sequence is one generator stepped once per sample, channel after channel; four
    // interleaved lanes, each jumping four steps, produce exactly the same values faster.
    std::uint32_t seed = noiseSeed;
    for (int c = 0; c < channelCount; ++c) {
        float* samples = channel[c];
        int i = 0;
        std::uint32_t lane0 = randomStep(seed);
        std::uint32_t lane1 = randomStep(lane0);
        std::uint32_t lane2 = randomStep(lane1);
        std::uint32_t lane3 = randomStep(lane2);
        for (; i + 4 <= length; i += 4) {
            samples[i] += noiseValue(lane0);
            samples[i + 1] += noiseValue(lane1);
            samples[i + 2] += noiseValue(lane2);
            samples[i + 3] += noiseValue(lane3);
            seed = lane3;
            lane0 = lane0 * kStep4A + kStep4C;
            lane1 = lane1 * kStep4A + kStep4C;
            lane2 = lane2 * kStep4A + kStep4C;
            lane3 = lane3 * kStep4A + kStep4C;
        }
        for (; i < length; ++i) {
            seed = randomStep(seed);
            samples[i] += noiseValue(seed);
        }
    }
    noiseSeed = seed;
}

void SignalBuffer::release() noexcept {
    --refCount;
    if (refCount > 0 || pool == nullptr) {
        return;
    }
    pool->giveBack(this);
}

void SignalBuffer::layoutControl(float rate, float sampleRate, int frames) noexcept {
    // The ratio is compared in double: for tiny or non-finite rates an integer conversion would
    // overflow, and any ratio of a block or more means one breakpoint per block.
    double ratio = frames;
    if (rate != 0.0f) {
        ratio = std::floor(static_cast<double>(sampleRate) / static_cast<double>(rate));
        if (!(ratio == ratio)) {
            ratio = frames;
        }
    }
    if (ratio < 4.0) {
        controlStep = 1;
    } else if (ratio < frames) {
        controlStep = 4;
    } else {
        controlStep = frames;
    }
    length = frames / controlStep;
}

} // namespace tonegraph
