// The sound output on ALSA: the ring lives in our memory and one device thread copies it, a period at
// a time, from the play position into the "default" PCM with blocking writes. The thread plays only
// what has been unlocked and waits when it catches up with the writer, so a sink that takes data
// faster than real time receives exactly the written stream.
#pragma once

#include "app/AudioBackend.h"
#include "dsp/Allocate.h"

#include <alsa/asoundlib.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace tonegraph {

class AlsaBackend final : public AudioBackend {
public:
    // Requested length of ALSA's own buffer; the writes go out a quarter of it at a time.
    static constexpr unsigned kDeviceLatencyMicroseconds = 250'000;

    AlsaBackend() noexcept = default;
    AlsaBackend(const AlsaBackend&) = delete;
    AlsaBackend& operator=(const AlsaBackend&) = delete;
    ~AlsaBackend() override { release(); }

    // Opens the "default" PCM for playback: interleaved S16_LE, 2 channels, 44100 Hz, with ALSA's
    // own conversion and resampling allowed. ALSA's error printing is silenced; the reason for a
    // failure is kept for failureReason.
    bool open(std::uint32_t ringBytes) noexcept override;
    // The offset the device thread will copy next; fails only when nothing is open.
    bool playPosition(std::uint32_t& position) noexcept override;
    // Fails when the device has stopped on an error (restore brings it back) or when the range
    // reaches into audio that has been written but not yet played.
    bool lock(std::uint32_t offset, std::uint32_t bytes, LockedRegions& regions) noexcept override;
    // Hands the written range to the device thread: it may play up to the end of the last region.
    void unlock(const LockedRegions& regions) noexcept override;
    // Starts the device thread. The ring is always played as a loop: play(false) fails.
    bool play(bool looping) noexcept override;
    // After the device thread stopped on an error: drops what ALSA holds and prepares the PCM again.
    bool restore() noexcept override;
    // Stops and joins the device thread, frees the ring, closes the PCM.
    void release() noexcept override;
    std::string_view failureReason() const noexcept override { return reason.data(); }

    // Underruns recovered so far (the device ran dry while the thread waited for data).
    std::uint64_t underrunCount() const noexcept { return underruns.load(std::memory_order_relaxed); }

private:
    void playRing() noexcept;
    // Notes "what: ALSA's text for error" as the failure reason and returns false.
    bool fail(const char* what, int error) noexcept;
    bool fail(const char* what) noexcept;

    snd_pcm_t* pcm = nullptr;
    ZeroArray<std::byte> ring;
    std::uint32_t ringBytes = 0;
    std::uint32_t periodBytes = 0;
    std::thread device;
    // Written by the device thread: the next byte it copies.
    std::atomic<std::uint32_t> playOffset{0};
    // Written by unlock: the end of the audio the device may play.
    std::atomic<std::uint32_t> writeEnd{0};
    // Bumped after every change the device thread must see; it sleeps on this while it waits.
    std::atomic<std::uint32_t> wakeCount{0};
    std::atomic<bool> stopping{false};
    // Set by the device thread when a write failed and could not be recovered; deviceError says why.
    std::atomic<bool> lost{false};
    std::atomic<int> deviceError{0};
    std::atomic<std::uint64_t> underruns{0};
    std::array<char, 256> reason{};
};

} // namespace tonegraph
