// The sound output on Windows: a DirectSound secondary buffer on the default device is the ring.
// The device plays it in a loop on its own; the program locks the range in front of the play
// position, writes the blocks into it and unlocks it.
#pragma once

#include "app/AudioBackend.h"

#include <array>
#include <cstdint>

struct IDirectSound;
struct IDirectSoundBuffer;

namespace tonegraph {

class DirectSoundBackend final : public AudioBackend {
public:
    DirectSoundBackend() noexcept = default;
    DirectSoundBackend(const DirectSoundBackend&) = delete;
    DirectSoundBackend& operator=(const DirectSoundBackend&) = delete;
    ~DirectSoundBackend() override { release(); }

    // Creates the default device, takes the exclusive cooperative level for the console window,
    // sets the primary buffer to 44100 Hz 16-bit stereo and creates the looping secondary buffer of
    // ringBytes bytes (with GETCURRENTPOSITION2 and STICKYFOCUS). Stops at the first failing step;
    // what was created before it stays until release.
    bool open(std::uint32_t ringBytes) noexcept override;
    // The secondary buffer's play position.
    bool playPosition(std::uint32_t& position) noexcept override;
    // Locks the range of the secondary buffer; fails e.g. when another application took the device
    // and the buffer was lost (restore brings it back).
    bool lock(std::uint32_t offset, std::uint32_t bytes, LockedRegions& regions) noexcept override;
    void unlock(const LockedRegions& regions) noexcept override;
    // Plays the secondary buffer from its play position, as a loop when looping.
    bool play(bool looping) noexcept override;
    // Restores the memory of a lost secondary buffer.
    bool restore() noexcept override;
    // Releases the secondary buffer, the primary buffer and the device, in that order.
    void release() noexcept override;
    std::string_view failureReason() const noexcept override { return reason.data(); }

private:
    // Notes "what (DirectSound error 0x...)" as the failure reason and returns false.
    bool fail(const char* what, long result) noexcept;

    IDirectSound* device = nullptr;
    IDirectSoundBuffer* primaryBuffer = nullptr;
    IDirectSoundBuffer* secondaryBuffer = nullptr;
    std::array<char, 256> reason{};
};

} // namespace tonegraph
