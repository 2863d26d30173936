/*
 * Plays the audio ring through DirectSound. open creates the default device, takes exclusive
 * control for the console window, gives the primary buffer the 44100 Hz 16-bit stereo format and
 * creates a secondary buffer of ringBytes bytes as the ring; every other call forwards to that
 * secondary buffer. Each failure stores a message with the HRESULT in reason and returns false. An
 * open that fails partway keeps the objects it already made until release.
 */
#include "app/windows/DirectSoundBackend.h"

#include <windows.h>

#include <dsound.h>
#include <mmreg.h>

#include <cstdio>

namespace tonegraph {

namespace {

constexpr WORD kChannels = 2;
constexpr DWORD kSampleRate = 44100;
constexpr WORD kBitsPerSample = 16;
// 2 channels × 16 bits / 8 = 4 bytes per stereo frame.
constexpr WORD kFrameBytes = kChannels * kBitsPerSample / 8;

WAVEFORMATEX outputFormat() noexcept {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = kChannels;
    format.nSamplesPerSec = kSampleRate;
    // 44100 frames × 4 bytes = 176,400 bytes per second.
    format.nAvgBytesPerSec = kSampleRate * kFrameBytes;
    format.nBlockAlign = kFrameBytes;
    format.wBitsPerSample = kBitsPerSample;
    format.cbSize = 0;
    return format;
}

// Nulling the pointer makes a second release of the same object do nothing.
template <typename Interface> void releaseObject(Interface*& object) noexcept {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

} // namespace

// snprintf cuts a long message to fit reason; the constant false lets callers return fail(...)
// directly.
bool DirectSoundBackend::fail(const char* what, long result) noexcept {
    std::snprintf(reason.data(), reason.size(), "%s (DirectSound error 0x%08lx)", what,
                  static_cast<unsigned long>(result));
    return false;
}

bool DirectSoundBackend::open(std::uint32_t ringBytes) noexcept {
    // A second open is refused and leaves the existing objects untouched.
    if (device != nullptr) {
        return fail("DirectSound is already open", DSERR_ALLOCATED);
    }
    HRESULT result = DirectSoundCreate(nullptr, &device, nullptr);
    if (result != DS_OK) {
        // Kept null so that the pointer checks in the other calls and in release see no device.
        device = nullptr;
        return fail("cannot create the default DirectSound device", result);
    }
    result = device->SetCooperativeLevel(GetConsoleWindow(), DSSCL_EXCLUSIVE);
    if (result != DS_OK) {
        return fail("cannot take the exclusive cooperative level", result);
    }

    // The primary buffer only carries the output format of the device.
    DSBUFFERDESC primary{};
    primary.dwSize = sizeof(primary);
    primary.dwFlags = DSBCAPS_PRIMARYBUFFER | DSBCAPS_STICKYFOCUS;
    result = device->CreateSoundBuffer(&primary, &primaryBuffer, nullptr);
    if (result != DS_OK) {
        // Kept null so that release skips it.
        primaryBuffer = nullptr;
        return fail("cannot create the primary buffer", result);
    }
    WAVEFORMATEX format = outputFormat();
    result = primaryBuffer->SetFormat(&format);
    if (result != DS_OK) {
        return fail("cannot set the primary buffer to 44100 Hz 16-bit stereo", result);
    }

    // The ring: GETCURRENTPOSITION2 makes the play position exact; STICKYFOCUS keeps it audible
    // while other windows have the focus.
    DSBUFFERDESC secondary{};
    secondary.dwSize = sizeof(secondary);
    secondary.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_STICKYFOCUS;
    secondary.dwBufferBytes = ringBytes;
    // The ring gets the same format that the primary buffer was given.
    secondary.lpwfxFormat = &format;
    result = device->CreateSoundBuffer(&secondary, &secondaryBuffer, nullptr);
    if (result != DS_OK) {
        secondaryBuffer = nullptr;
        return fail("cannot create the ring buffer", result);
    }
    return true;
}

bool DirectSoundBackend::playPosition(std::uint32_t& position) noexcept {
    if (secondaryBuffer == nullptr) {
        return fail("DirectSound is not open", DSERR_UNINITIALIZED);
    }
    DWORD play = 0;
    // Only the play cursor is asked for; the write cursor is not needed.
    const HRESULT result = secondaryBuffer->GetCurrentPosition(&play, nullptr);
    if (result != DS_OK) {
        return fail("cannot read the play position", result);
    }
    position = play;
    return true;
}

bool DirectSoundBackend::lock(std::uint32_t offset, std::uint32_t bytes, LockedRegions& regions) noexcept {
    if (secondaryBuffer == nullptr) {
        return fail("DirectSound is not open", DSERR_UNINITIALIZED);
    }
    void* first = nullptr;
    void* second = nullptr;
    DWORD firstBytes = 0;
    DWORD secondBytes = 0;
    const HRESULT result =
        secondaryBuffer->Lock(offset, bytes, &first, &firstBytes, &second, &secondBytes, 0);
    if (result != DS_OK) {
        return fail("cannot lock the ring buffer", result);
    }
    regions.first = {static_cast<std::byte*>(first), firstBytes};
    regions.second = {static_cast<std::byte*>(second), secondBytes};
    return true;
}

void DirectSoundBackend::unlock(const LockedRegions& regions) noexcept {
    if (secondaryBuffer != nullptr) {
        // The byte counts are the ones the caller passes back, which may be smaller than the
        // locked ones when rendering stopped early.
        secondaryBuffer->Unlock(regions.first.data, regions.first.bytes, regions.second.data,
                                regions.second.bytes);
    }
}

bool DirectSoundBackend::play(bool looping) noexcept {
    if (secondaryBuffer == nullptr) {
        return fail("DirectSound is not open", DSERR_UNINITIALIZED);
    }
    // Plays from the current position; without DSBPLAY_LOOPING the ring plays once and stops at
    // its end.
    const HRESULT result = secondaryBuffer->Play(0, 0, looping ? DSBPLAY_LOOPING : 0);
    if (result != DS_OK) {
        return fail("cannot start the ring buffer", result);
    }
    return true;
}

bool DirectSoundBackend::restore() noexcept {
    if (secondaryBuffer == nullptr) {
        return fail("DirectSound is not open", DSERR_UNINITIALIZED);
    }
    // Restore does not start playback again; the stream calls play right after it.
    const HRESULT result = secondaryBuffer->Restore();
    if (result != DS_OK) {
        return fail("cannot restore the ring buffer", result);
    }
    return true;
}

void DirectSoundBackend::release() noexcept {
    // The buffers are released before the device that created them.
    releaseObject(secondaryBuffer);
    releaseObject(primaryBuffer);
    releaseObject(device);
}

} // namespace tonegraph
