#include "graph/SignalBuffer.h"

#include "dsp/RandomGenerator.h"
#include "graph/BufferPool.h"

#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Sixteen steps of the generator at once: state x a^16 + c (a^15 + ... + a + 1), modulo 2^32.
constexpr std::uint32_t kStepA = 1234567u;
constexpr std::uint32_t kStepC = 890123u;
constexpr int kNoiseLanes = 16;
constexpr std::uint32_t jumpFactor(int steps) {
    std::uint32_t factor = 1u;
    for (int i = 0; i < steps; ++i) {
        factor *= kStepA;
    }
    return factor;
}
constexpr std::uint32_t jumpTerm(int steps) {
    std::uint32_t term = 0u;
    for (int i = 0; i < steps; ++i) {
        term = term * kStepA + kStepC;
    }
    return term;
}
constexpr std::uint32_t kJumpA = jumpFactor(kNoiseLanes);
constexpr std::uint32_t kJumpC = jumpTerm(kNoiseLanes);
constexpr std::uint32_t stepped(std::uint32_t state, int steps) {
    for (int i = 0; i < steps; ++i) {
        state = randomStep(state);
    }
    return state;
}
static_assert(kJumpA * 5u + kJumpC == stepped(5u, kNoiseLanes));
static_assert(kJumpA * 0xDEADBEEFu + kJumpC == stepped(0xDEADBEEFu, kNoiseLanes));

#if defined(__SSE2__)
// Four 32-bit products modulo 2^32 (SSE2 multiplies only the even lanes, 32 x 32 -> 64 bits).
inline __m128i multiplyLanes(__m128i a, __m128i b) noexcept {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
#endif

// The states 1 .. kNoiseLanes steps after a state s: s x a^k + c (a^(k-1) + ... + 1).
struct LaneJumps {
    std::uint32_t factor[kNoiseLanes];
    std::uint32_t term[kNoiseLanes];
};
constexpr LaneJumps laneJumps() {
    LaneJumps jumps{};
    for (int k = 0; k < kNoiseLanes; ++k) {
        jumps.factor[k] = jumpFactor(k + 1);
        jumps.term[k] = jumpTerm(k + 1);
    }
    return jumps;
}
constexpr LaneJumps kLaneJumps = laneJumps();
static_assert(kLaneJumps.factor[6] * 77u + kLaneJumps.term[6] == stepped(77u, 7));

// Adds the noise of the generator stepped once per sample from seed to samples[0 .. frames),
// frames a multiple of kNoiseLanes: kNoiseLanes interleaved lanes, each jumping kNoiseLanes steps.
// Returns the last state.
inline std::uint32_t addNoiseInLanes(float* samples, int frames, std::uint32_t seed) noexcept {
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi32(static_cast<int>(0x9E7F0000u));
    const __m128i exponent = _mm_set1_epi32(0x1E000000);
    const __m128i jumpA = _mm_set1_epi32(static_cast<int>(kJumpA));
    const __m128i jumpC = _mm_set1_epi32(static_cast<int>(kJumpC));
    const __m128i start = _mm_set1_epi32(static_cast<int>(seed));
    __m128i lanes[kNoiseLanes / 4];
    for (int v = 0; v < kNoiseLanes / 4; ++v) {
        const __m128i factor = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLaneJumps.factor + 4 * v));
        const __m128i term = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLaneJumps.term + 4 * v));
        lanes[v] = _mm_add_epi32(multiplyLanes(start, factor), term);
    }
    // The state of the last sample written, in the top lane of the last vector.
    __m128i written = _mm_set1_epi32(static_cast<int>(seed));
    for (int i = 0; i < frames; i += kNoiseLanes) {
        written = lanes[kNoiseLanes / 4 - 1];
        for (int v = 0; v < kNoiseLanes / 4; ++v) {
            const __m128 noise = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(lanes[v], mask), exponent));
            float* at = samples + i + 4 * v;
            _mm_storeu_ps(at, _mm_add_ps(_mm_loadu_ps(at), noise));
            lanes[v] = _mm_add_epi32(multiplyLanes(lanes[v], jumpA), jumpC);
        }
    }
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(written, _MM_SHUFFLE(3, 3, 3, 3))));
#else
    std::uint32_t lanes[kNoiseLanes];
    for (int k = 0; k < kNoiseLanes; ++k) {
        lanes[k] = seed * kLaneJumps.factor[k] + kLaneJumps.term[k];
    }
    for (int i = 0; i < frames; i += kNoiseLanes) {
        seed = lanes[kNoiseLanes - 1];
        for (int k = 0; k < kNoiseLanes; ++k) {
            samples[i + k] += noiseValue(lanes[k]);
            lanes[k] = lanes[k] * kJumpA + kJumpC;
        }
    }
    return seed;
#endif
}
} // namespace

void SignalBuffer::addNoise() noexcept {
    // The sequence is one generator stepped once per sample, channel after channel. Sixteen
    // interleaved lanes, each jumping sixteen steps, produce exactly the same values side by side,
    // in vector registers.
    std::uint32_t seed = noiseSeed;
    const int laneFrames = length - length % kNoiseLanes;
    for (int c = 0; c < channelCount; ++c) {
        float* samples = channel[c];
        seed = addNoiseInLanes(samples, laneFrames, seed);
        for (int i = laneFrames; i < length; ++i) {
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
