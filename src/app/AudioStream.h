// The audio ring: a looping 8 MiB buffer that the device plays while the program keeps the part in
// front of the play position filled with freshly rendered 1024-byte blocks.
#pragma once

#include "app/AudioBackend.h"
#include "app/BlockSource.h"

#include <cstdint>

namespace tonegraph {

class AudioStream {
public:
    // One block of 256 stereo frames of 16-bit samples.
    static constexpr std::uint32_t kBlockBytes = BlockSource::kBlockFrames * 2 * sizeof(std::int16_t);
    // 8 MiB = 2,097,152 frames = 8,192 blocks = 47.554 seconds at 44100 Hz.
    static constexpr std::uint32_t kRingBytes = 8'388'608;
    // Lock attempts in one round before the refill gives up until its next call; a restore and a
    // restart of playback come between two attempts.
    static constexpr int kLockAttempts = 4;

    explicit AudioStream(AudioBackend& backend) noexcept : backend(backend) {}

    // Opens the device and its silent ring; false when that fails (the backend tells why).
    bool openAudio() noexcept { return backend.open(kRingBytes); }

    // Starts looping playback of the ring; false when it cannot start.
    bool play() noexcept { return backend.play(true); }

    // Asked before every block of a refill: true stops the refill there (a quit request).
    using StopTest = bool (*)() noexcept;

    // Fills every whole free block in front of the play position, one renderBlock per block, round
    // after round until nothing is free. One byte in front of the play position always stays free,
    // so an empty ring takes 8,191 blocks. A call stops starting new rounds once it has rendered a
    // ring's worth, so a device that plays faster than real time cannot keep it from returning; it
    // stops before any block for which stop (when given) returns true, and then hands over only
    // the blocks already rendered.
    void refillAudio(BlockSource& source, StopTest stop = nullptr) noexcept;

    // Stops playback and releases the ring and the device.
    void release() noexcept { backend.release(); }

    // Byte offset where the next block goes: a multiple of kBlockBytes below kRingBytes.
    std::uint32_t writePosition() const noexcept { return writeOffset; }

private:
    // Locks F bytes at the write position, restoring and restarting playback between attempts.
    bool lockWithRetries(std::uint32_t bytes, LockedRegions& regions) noexcept;

    AudioBackend& backend;
    std::uint32_t writeOffset = 0;
};

} // namespace tonegraph
