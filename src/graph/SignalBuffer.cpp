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

void SignalBuffer::addNoise() noexcept {
    std::uint32_t seed = noiseSeed;
    for (int c = 0; c < channelCount; ++c) {
        float* samples = channel[c];
        for (int i = 0; i < length; ++i) {
            seed = randomStep(seed);
            // Keep the sign and mantissa bits 16..22, fix the exponent at 2^-67.
            samples[i] += std::bit_cast<float>((seed & 0x9E7F0000u) | 0x1E000000u);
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
