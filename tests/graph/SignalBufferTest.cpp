/*
 * Tests how a SignalBuffer lays out control breakpoints for a rate and reads them back with
 * interpolation. It also tests copying and adding between buffers with different channel counts,
 * and the tiny seeded noise whose seeds follow one shared sequence. The BufferPool test covers how
 * the pool lends buffers and takes them back through reference counts in last-in, first-out order.
 */
#include "graph/SignalBuffer.h"
#include "graph/BufferPool.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include <cmath>

namespace tonegraph {
namespace {

struct LayoutCase {
    float rate;
    int step;
    int length;
};

TEST(SignalBuffer, ControlLayoutSteps) {
    const LayoutCase cases[] = {
        {0.0f, 256, 1},  {20000.0f, 1, 256}, {11025.0f, 4, 64},  {172.265625f, 256, 1},
        {200.0f, 4, 64}, {1e-9f, 256, 1},    {INFINITY, 1, 256}, {NAN, 256, 1},
    };
    // Across these cases the length is always 256 divided by the step. Zero, tiny and NaN rates
    // all fall back to one breakpoint, while 20000 Hz and an infinite rate give one per frame.
    for (const LayoutCase& c : cases) {
        SignalBuffer buffer(2, 256);
        buffer.layoutControl(c.rate, 44100.0f, 256);
        EXPECT_EQ(buffer.controlStep, c.step) << c.rate;
        EXPECT_EQ(buffer.length, c.length) << c.rate;
    }
}

TEST(SignalBuffer, SampleAtInterpolatesBreakpointsAndEnd) {
    SignalBuffer buffer(1, 256);
    // A new buffer starts with one breakpoint per frame.
    EXPECT_EQ(buffer.controlStep, 1);
    buffer.layoutControl(11025.0f, 44100.0f, 256);
    for (int i = 0; i < buffer.length; ++i) {
        buffer.channel[0][i] = static_cast<float>(i * 4);
    }
    buffer.controlEnd = 256.0f;
    // A ramp of one per frame: every position reads back as itself, the last one from controlEnd.
    for (int position = 0; position <= 256; ++position) {
        EXPECT_FLOAT_EQ(buffer.sampleAt(position), static_cast<float>(position)) << position;
    }
    // At rate 0 the block has a single breakpoint, so positions run linearly from it to
    // controlEnd: 1 at 0, 2 at 128, 3 at 256.
    buffer.layoutControl(0.0f, 44100.0f, 256);
    buffer.channel[0][0] = 1.0f;
    buffer.controlEnd = 3.0f;
    EXPECT_FLOAT_EQ(buffer.sampleAt(0), 1.0f);
    EXPECT_FLOAT_EQ(buffer.sampleAt(128), 2.0f);
    EXPECT_FLOAT_EQ(buffer.sampleAt(256), 3.0f);
}

TEST(SignalBuffer, ClearCopyAddUseSourceCounts) {
    SignalBuffer mono(1, 8);
    SignalBuffer stereo(2, 8);
    for (int i = 0; i < 8; ++i) {
        mono.channel[0][i] = static_cast<float>(i);
        stereo.channel[0][i] = 10.0f;
        stereo.channel[1][i] = 20.0f;
    }
    // Mono has one channel, so only stereo's channel 0 gains the values, and channel 1 keeps 20.
    mono.addInto(stereo);
    // Copying a buffer onto itself leaves its data as it was, as the copy to stereo below
    // confirms.
    mono.copyTo(mono);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(stereo.channel[0][i], 10.0f + i);
        EXPECT_EQ(stereo.channel[1][i], 20.0f);
    }
    // The copy overwrites only the channels the mono source has.
    mono.copyTo(stereo);
    EXPECT_EQ(stereo.channel[0][5], 5.0f);
    EXPECT_EQ(stereo.channel[1][5], 20.0f);
    stereo.clear();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(stereo.channel[0][i], 0.0f);
        EXPECT_EQ(stereo.channel[1][i], 0.0f);
    }
}

TEST(SignalBuffer, NoiseIsTinyWithBothSignsAndFollowsSeed) {
    SignalBuffer::resetSeedSequence();
    SignalBuffer first(2, 256);
    // The first buffer after a reset takes the first step of the sequence from 1693469782.
    EXPECT_EQ(first.noiseSeed, 1693469782u * 1234567u + 890123u);
    SignalBuffer second(2, 256);
    EXPECT_EQ(second.noiseSeed, first.noiseSeed * 1234567u + 890123u);
    first.addNoise();
    int positive = 0;
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 256; ++i) {
            const float x = first.channel[c][i];
            EXPECT_GE(std::abs(x), 6.7e-21f);
            EXPECT_LE(std::abs(x), 1.36e-20f);
            EXPECT_TRUE(std::isnormal(x));
            positive += x > 0;
        }
    }
    // About half of the 512 samples should be positive, and the count must fall between 201 and
    // 311.
    EXPECT_GT(positive, 200);
    EXPECT_LT(positive, 312);
    // After another reset the next buffer gets the same seed as first, so it produces the same
    // noise.
    SignalBuffer::resetSeedSequence();
    SignalBuffer again(2, 256);
    again.addNoise();
    EXPECT_EQ(again.channel[1][255], first.channel[1][255]);
}

TEST(SignalBuffer, NoiseFollowsOneGeneratorSteppedOncePerSampleChannelAfterChannel) {
    // The slow reference: one generator, one step per sample; a sample's noise keeps the state's
    // sign and mantissa bits 16..22 with the exponent of 2^-67.
    for (const int channels : {1, 2}) {
        for (const int frames : {1, 15, 16, 17, 37, 256}) {
            SignalBuffer buffer(channels, frames);
            // addNoise adds to the existing contents, so the buffer is cleared first to compare
            // each sample bit for bit.
            buffer.clear();
            std::uint32_t state = buffer.noiseSeed;
            buffer.addNoise();
            for (int c = 0; c < channels; ++c) {
                for (int i = 0; i < frames; ++i) {
                    state = state * 1234567u + 890123u;
                    const std::uint32_t bits = (state & 0x9E7F0000u) | 0x1E000000u;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(buffer.channel[c][i]), bits)
                        << channels << " x " << frames << ", channel " << c << ", frame " << i;
                }
            }
            // The seed advances one step per sample, so the next call continues the same sequence.
            EXPECT_EQ(buffer.noiseSeed, state) << channels << " x " << frames;
        }
    }
}

TEST(BufferPool, LendsAndTakesBackInStackOrder) {
    BufferPool pool(2, 256);
    // The pool starts with one buffer and grows only when a buffer is asked for while none is
    // free.
    EXPECT_EQ(pool.count(), 1);
    SignalBuffer* a = pool.acquire();
    EXPECT_EQ(pool.count(), 1); // the construction's buffer, no growth
    SignalBuffer* b = pool.acquire();
    EXPECT_EQ(pool.count(), 2);
    EXPECT_NE(a, b);
    a->refCount = 2;
    // A release only returns the buffer when the count reaches zero, so with two readers the first
    // release keeps it lent.
    a->release();
    EXPECT_EQ(pool.freeCount(), 0); // one reader still to run
    a->release();
    EXPECT_EQ(pool.freeCount(), 1);
    b->refCount = 0;
    b->release(); // a buffer nobody reads goes back at once
    EXPECT_EQ(pool.freeCount(), 2);
    // Buffers come back out in reverse order of their return: b was freed last, so it is lent
    // first.
    EXPECT_EQ(pool.acquire(), b);
    EXPECT_EQ(pool.acquire(), a);
    // Releasing a buffer that is already free does not put it on the stack twice.
    a->refCount = 0;
    a->release();
    a->release();
    EXPECT_EQ(pool.freeCount(), 1);
}

TEST(SignalBuffer, OwnedBufferOnlyCountsDown) {
    SignalBuffer owned(2, 4);
    owned.release();
    owned.release();
    // Each release lowers the count by one, so the buffer starts at -1 and two releases leave it
    // at -3. There is no pool for it to go back to.
    EXPECT_EQ(owned.refCount, -3);
}

} // namespace
} // namespace tonegraph
