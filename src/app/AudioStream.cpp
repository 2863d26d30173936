#include "app/AudioStream.h"

namespace tonegraph {

namespace {

// Renders whole blocks into region until it is full or stop says so; returns the bytes rendered.
std::uint32_t renderRegion(const RingRegion& region, BlockSource& source,
                           AudioStream::StopTest stop) noexcept {
    std::uint32_t offset = 0;
    for (; offset < region.bytes; offset += AudioStream::kBlockBytes) {
        if (stop != nullptr && stop()) {
            break;
        }
        source.renderBlock(reinterpret_cast<std::int16_t*>(region.data + offset));
    }
    return offset;
}

} // namespace

bool AudioStream::lockWithRetries(std::uint32_t bytes, LockedRegions& regions) noexcept {
    for (int attempt = 1;; ++attempt) {
        if (backend.lock(writeOffset, bytes, regions)) {
            return true;
        }
        if (attempt == kLockAttempts) {
            return false;
        }
        // A device that failed (lost its stream, stopped on an error) is brought back and restarted
        // before the next attempt; their results show in whether that attempt succeeds.
        backend.restore();
        backend.play(true);
    }
}

void AudioStream::refillAudio(BlockSource& source, StopTest stop) noexcept {
    static_assert(kRingBytes % kBlockBytes == 0);
    std::uint32_t rendered = 0;
    while (rendered < kRingBytes - kBlockBytes) {
        // A position that cannot be told counts as the ring's start: the round then fills up to there.
        std::uint32_t playOffset = 0;
        if (!backend.playPosition(playOffset)) {
            playOffset = 0;
        }
        // Free bytes up to one byte short of the play position, in whole blocks.
        std::uint32_t freeBytes = writeOffset < playOffset ? playOffset - writeOffset - 1
                                                           : playOffset - writeOffset + kRingBytes - 1;
        freeBytes -= freeBytes % kBlockBytes;
        if (freeBytes == 0) {
            return;
        }
        LockedRegions regions;
        if (!lockWithRetries(freeBytes, regions)) {
            return;
        }
        // Only what was rendered is handed back for playing.
        LockedRegions filled = regions;
        filled.first.bytes = renderRegion(regions.first, source, stop);
        filled.second.bytes =
            filled.first.bytes == regions.first.bytes ? renderRegion(regions.second, source, stop) : 0;
        if (filled.second.bytes == 0) {
            filled.second.data = nullptr;
        }
        backend.unlock(filled);
        const std::uint32_t filledBytes = filled.first.bytes + filled.second.bytes;
        writeOffset += filledBytes;
        if (writeOffset >= kRingBytes) {
            writeOffset -= kRingBytes;
        }
        rendered += filledBytes;
        if (filledBytes < freeBytes) {
            return;
        }
    }
}

} // namespace tonegraph
