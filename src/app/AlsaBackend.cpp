/*
 * Plays a byte ring of 16-bit stereo audio through the ALSA "default" device from a thread of its
 * own. open sets up the device and the ring; the writer then asks playPosition, locks a region
 * behind it, fills it and unlocks, which moves writeEnd and wakes the thread. play starts
 * playRing, which writes period-sized chunks from playOffset up to writeEnd and publishes each new
 * playOffset. An error ALSA cannot recover sets lost until restore prepares the device again, and
 * release stops the thread before it frees the ring and closes the device.
 */
#include "app/AlsaBackend.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <system_error>

namespace tonegraph {

namespace {

// Ring sizes and offsets are in bytes and must fall on whole frames.
constexpr std::uint32_t kFrameBytes = 4; // two 16-bit samples
constexpr unsigned kSampleRate = 44100;
constexpr unsigned kChannels = 2;

// ALSA prints its own multi-line diagnostics to stderr by default; the player reports one line itself.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// The quit signals belong to the main thread, whose sleeps they cut short.
void blockQuitSignals() noexcept {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

} // namespace

// Returns false so that callers can write "return fail(...)", leaving the message in reason.
bool AlsaBackend::fail(const char* what, int error) noexcept {
    std::snprintf(reason.data(), reason.size(), "%s: %s", what, snd_strerror(error));
    return false;
}

bool AlsaBackend::fail(const char* what) noexcept {
    std::snprintf(reason.data(), reason.size(), "%s", what);
    return false;
}

bool AlsaBackend::open(std::uint32_t bytes) noexcept {
    if (pcm != nullptr) {
        return fail("ALSA output is already open");
    }
    // A ring of 4098 bytes is refused, since it would end in half a frame.
    if (bytes == 0 || bytes % kFrameBytes != 0) {
        return fail("ALSA output: the ring must hold whole frames");
    }
    snd_lib_error_set_handler(&ignoreAlsaError);
    int error = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
    if (error < 0) {
        pcm = nullptr;
        return fail("cannot open ALSA PCM \"default\"", error);
    }
    error = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kChannels,
                               kSampleRate, 1, kDeviceLatencyMicroseconds);
    if (error < 0) {
        return fail("cannot set ALSA PCM \"default\" to 44100 Hz 16-bit stereo", error);
    }
    snd_pcm_uframes_t bufferFrames = 0;
    snd_pcm_uframes_t periodFrames = 0;
    error = snd_pcm_get_params(pcm, &bufferFrames, &periodFrames);
    if (error < 0) {
        return fail("cannot read the ALSA period size", error);
    }
    // The largest chunk playRing writes at once, at least one frame: a period of 1024 frames gives
    // 4096 bytes.
    periodBytes = static_cast<std::uint32_t>(std::max<snd_pcm_uframes_t>(periodFrames, 1)) * kFrameBytes;
    ring = allocateArray<std::byte>(bytes);
    ringBytes = bytes;
    // With play and write offsets equal the ring counts as empty.
    playOffset.store(0, std::memory_order_relaxed);
    writeEnd.store(0, std::memory_order_relaxed);
    lost.store(false, std::memory_order_relaxed);
    return true;
}

bool AlsaBackend::playPosition(std::uint32_t& position) noexcept {
    if (!ring) {
        return fail("ALSA output is not open");
    }
    position = playOffset.load(std::memory_order_acquire);
    return true;
}

bool AlsaBackend::lock(std::uint32_t offset, std::uint32_t bytes, LockedRegions& regions) noexcept {
    if (!ring) {
        return fail("ALSA output is not open");
    }
    if (lost.load(std::memory_order_acquire)) {
        return fail("ALSA playback stopped", deviceError.load(std::memory_order_relaxed));
    }
    if (offset >= ringBytes || bytes > ringBytes) {
        return fail("ALSA output: lock outside the ring");
    }
    // The writer may fill from the end of the written audio up to one byte short of the play
    // position. The play position only moves on, so this room can only grow while the lock is held.
    const std::uint32_t written = writeEnd.load(std::memory_order_relaxed);
    const std::uint32_t played = playOffset.load(std::memory_order_acquire);
    // One byte is always kept free so that a full ring differs from an empty one. With ringBytes
    // 16, written 4 and played 10, room is (10 + 16 − 4 − 1) % 16 = 5; an offset of 6 skips 2 of
    // them, so at most 3 bytes may be locked there.
    const std::uint32_t room = (played + ringBytes - written - 1) % ringBytes;
    const std::uint32_t skipped = (offset + ringBytes - written) % ringBytes;
    if (skipped > room || bytes > room - skipped) {
        return fail("ALSA output: lock reaches audio that has not been played yet");
    }
    // A lock across the ring's end splits: offset 14 and 4 bytes in 16 give 2 bytes at 14 and 2 at
    // 0.
    const std::uint32_t firstBytes = std::min(bytes, ringBytes - offset);
    regions.first = {ring.get() + offset, firstBytes};
    regions.second = {firstBytes < bytes ? ring.get() : nullptr, bytes - firstBytes};
    return true;
}

void AlsaBackend::unlock(const LockedRegions& regions) noexcept {
    if (!ring) {
        return;
    }
    const RingRegion& last = regions.second.bytes > 0 ? regions.second : regions.first;
    if (last.bytes == 0) {
        return;
    }
    // The end of the last non-empty region becomes the write end, so any bytes skipped between the
    // old write end and the locked offset are played too; an end at the ring's size wraps to 0.
    const auto end = static_cast<std::uint32_t>(last.data - ring.get()) + last.bytes;
    writeEnd.store(end % ringBytes, std::memory_order_release);
    // The counter changes before the notify, so a thread that read it before this unlock finds it
    // changed and does not sleep.
    wakeCount.fetch_add(1, std::memory_order_release);
    wakeCount.notify_one();
}

bool AlsaBackend::play(bool looping) noexcept {
    if (!looping) {
        return fail("ALSA output only plays its ring as a loop");
    }
    if (!ring) {
        return fail("ALSA output is not open");
    }
    if (lost.load(std::memory_order_acquire)) {
        return fail("ALSA playback stopped", deviceError.load(std::memory_order_relaxed));
    }
    // A second play while the thread runs does nothing.
    if (device.joinable()) {
        return true;
    }
    stopping.store(false, std::memory_order_relaxed);
    try {
        device = std::thread([this] { playRing(); });
    } catch (const std::system_error& error) {
        // Negated to follow ALSA's negative error codes, which fail hands to snd_strerror.
        return fail("cannot start the audio thread", -error.code().value());
    }
    return true;
}

bool AlsaBackend::restore() noexcept {
    if (!ring) {
        return fail("ALSA output is not open");
    }
    if (!lost.load(std::memory_order_acquire)) {
        return true;
    }
    // lost is set only as playRing returns, so this join waits for a thread that has already
    // finished; play must be called again afterwards.
    if (device.joinable()) {
        device.join();
    }
    snd_pcm_drop(pcm);
    const int error = snd_pcm_prepare(pcm);
    if (error < 0) {
        return fail("cannot prepare ALSA PCM \"default\" again", error);
    }
    lost.store(false, std::memory_order_release);
    return true;
}

void AlsaBackend::release() noexcept {
    if (device.joinable()) {
        // stopping is set before the wake, so the woken thread sees it.
        stopping.store(true, std::memory_order_release);
        wakeCount.fetch_add(1, std::memory_order_release);
        wakeCount.notify_all();
        device.join();
    }
    // The ring is freed only after the join, so the thread never reads freed memory.
    ring.reset();
    ringBytes = 0;
    if (pcm != nullptr) {
        snd_pcm_close(pcm);
        pcm = nullptr;
    }
}

void AlsaBackend::playRing() noexcept {
    blockQuitSignals();
    std::uint32_t position = playOffset.load(std::memory_order_relaxed);
    while (!stopping.load(std::memory_order_acquire)) {
        // The counter is read before writeEnd: an unlock after that read changes it, and the wait
        // returns at once.
        const std::uint32_t wake = wakeCount.load(std::memory_order_acquire);
        const std::uint32_t end = writeEnd.load(std::memory_order_acquire);
        if (position == end) {
            // Caught up with the writer: sleep until the next unlock or release. A real device
            // underruns meanwhile and is recovered at the next write.
            if (stopping.load(std::memory_order_acquire)) {
                break;
            }
            wakeCount.wait(wake, std::memory_order_acquire);
            continue;
        }
        // A chunk stops at the ring's end and continues from 0 on the next pass: position 12, end
        // 4 and ringBytes 16 give 4 bytes.
        const std::uint32_t contiguous = end > position ? end - position : ringBytes - position;
        const std::uint32_t chunk = std::min(contiguous, periodBytes);
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm, ring.get() + position, chunk / kFrameBytes);
        if (written < 0) {
            const int error = static_cast<int>(written);
            if (error == -EAGAIN) {
                continue;
            }
            // When recovery fails, the error is kept and the thread ends; lock and play then
            // report it until restore.
            if (snd_pcm_recover(pcm, error, 1) < 0) {
                deviceError.store(error, std::memory_order_relaxed);
                lost.store(true, std::memory_order_release);
                return;
            }
            // EPIPE marks an underrun, counted once it has been recovered.
            if (error == -EPIPE) {
                underruns.fetch_add(1, std::memory_order_relaxed);
            }
            continue;
        }
        // ALSA may take fewer frames than asked, so the position moves by what it took.
        position = (position + static_cast<std::uint32_t>(written) * kFrameBytes) % ringBytes;
        playOffset.store(position, std::memory_order_release);
    }
}

} // namespace tonegraph
