#include "app/AudioStream.h"

namespace tonegraph {

namespace {

void renderRegion(const RingRegion& region, BlockSource& source) noexcept {
    for (std::uint32_t offset = 0; offset < region.bytes; offset += AudioStream::kBlockBytes) {
        source.renderBlock(reinterpret_cast<std::int16_t*>(region.data + offset));
    }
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

void AudioStream::refillAudio(BlockSource& source) noexcept {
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
        renderRegion(regions.first, source);
        renderRegion(regions.second, source);
        backend.unlock(regions);
        writeOffset += freeBytes;
        if (writeOffset >= kRingBytes) {
            writeOffset -= kRingBytes;
        }
        rendered += freeBytes;
    }
}

} // namespace tonegraph
