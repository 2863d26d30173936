// One block of signal between modules: up to two channels of float samples, in the audio layout
// (one sample per frame) or the control layout (breakpoints 1, 4 or a whole block apart plus an
// end value, read with linear interpolation by sampleAt).
#pragma once

#include "dsp/Allocate.h"

#include <cstdint>

namespace tonegraph {

class BufferPool;

class SignalBuffer {
public:
    // An empty buffer: no sample data yet (allocateChannels gives it some). Takes the next value of
    // the buffer seed sequence as its noise seed.
    SignalBuffer() noexcept;
    // A buffer with zeroed channels x frames samples. channels: 1 or 2.
    SignalBuffer(int channels, int frames);
    SignalBuffer(const SignalBuffer&) = delete;
    SignalBuffer& operator=(const SignalBuffer&) = delete;

    // Gives an empty buffer its sample arrays without drawing a new noise seed.
    void allocateChannels(int channels, int frames);

    void clear() noexcept;
    // destination = this, over this buffer's channels and length.
    void copyTo(SignalBuffer& destination) const noexcept;
    // destination += this, over this buffer's channels and length.
    void addInto(SignalBuffer& destination) const noexcept;
    // Adds a value of magnitude 6.8e-21 .. 1.35e-20 with a random sign to every sample, so that
    // recursive paths fed by this signal never decay into denormal numbers.
    void addNoise() noexcept;

    // A reader is done with the buffer: count down, and return a pooled buffer to its pool when
    // the count reaches zero or below.
    void release() noexcept;

    // Turns the buffer into a control signal that changes rate times per second (Hz; 0 = once per
    // block): one breakpoint per frame, per four frames or per block.
    void layoutControl(float rate, float sampleRate, int frames) noexcept;
    // Value of a control signal at a frame position 0..frames, linear between breakpoints.
    float sampleAt(int position) const noexcept {
        const int i = position / controlStep;
        const int r = position - i * controlStep;
        const float t = static_cast<float>(r) / static_cast<float>(controlStep);
        if (i >= length) {
            return controlEnd;
        }
        const float a = channel[0][i];
        const float b = i + 1 == length ? controlEnd : channel[0][i + 1];
        return a + t * (b - a);
    }

    // Restarts the program-wide seed sequence from which every new buffer takes its noise seed.
    // A synthesizer does this before it creates its first buffer, so every build of the same song
    // hands out the same seeds.
    static void resetSeedSequence() noexcept;

    float* channel[2] = {nullptr, nullptr};
    int channelCount = 0;
    int length = 0;       // audio layout: frames; control layout: breakpoints
    int controlStep = 1;  // control layout: frames between breakpoints (1, 4 or the block)
    float controlEnd = 0; // control layout: value at the end of the block
    int refCount = -1;    // pooled buffers: readers still to run; -1 = never lent
    BufferPool* pool = nullptr;
    std::uint32_t noiseSeed = 0;

private:
    ZeroArray<float> storage;
};

} // namespace tonegraph
