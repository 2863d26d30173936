// The sound output under the audio stream: a ring of bytes that a device plays in a loop, with a
// play-position query and locked writes in front of the play position. AlsaBackend is the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tonegraph {

// A run of ring memory lent for writing; bytes is 0 for an unused region.
struct RingRegion {
    std::byte* data = nullptr;
    std::uint32_t bytes = 0;
};

// A lock of a range of the ring: the part up to the ring's end, then (when the range wraps) the
// rest from the ring's start.
struct LockedRegions {
    RingRegion first;
    RingRegion second;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // Opens the device (44100 Hz, 2 channels, signed 16-bit) and creates a silent ring of ringBytes
    // bytes. False when the device or the ring cannot be set up.
    virtual bool open(std::uint32_t ringBytes) noexcept = 0;

    // Byte offset in the ring of the next byte the device will play; false when it cannot be told.
    virtual bool playPosition(std::uint32_t& position) noexcept = 0;

    // Lends bytes bytes of the ring starting at offset (both in bytes, offset below the ring size).
    // False when the range cannot be written now.
    virtual bool lock(std::uint32_t offset, std::uint32_t bytes, LockedRegions& regions) noexcept = 0;

    // Gives back the regions of the last lock; their contents are then ready to be played.
    virtual void unlock(const LockedRegions& regions) noexcept = 0;

    // Starts playing the ring from the play position, over and over when looping. False on failure.
    virtual bool play(bool looping) noexcept = 0;

    // Brings a device that has failed back to a state in which it can play. False on failure.
    virtual bool restore() noexcept = 0;

    // Stops playback and frees the ring, then closes the device; each only if it exists.
    virtual void release() noexcept = 0;

    // One line (no newline) that says why the last failing call failed, in the device's own words.
    virtual std::string_view failureReason() const noexcept = 0;
};

} // namespace tonegraph
