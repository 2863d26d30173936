/*
 * Checks how AudioStream refills its ring, using a RecordingBackend that reports scripted play
 * positions and records calls, and a BlockRecorder that logs the ring offset of each block
 * rendered. Every test builds a fresh Rig, places the write position, sets the play position,
 * position advance or lock failures, runs refillAudio and compares the rendered offsets, lock
 * calls and write position with values worked out by hand.
 */
#include "app/AudioStream.h"
#include "app/RecordingBackend.h"

#include <gtest/gtest.h>

#include <vector>

namespace tonegraph {
namespace {

using test::BlockRecorder;
using test::Call;
using test::RecordingBackend;

// 8 MiB, which is exactly 8192 blocks of 1024 bytes.
constexpr std::uint32_t kRing = 8'388'608;
constexpr std::uint32_t kBlock = 1024;

// Block offsets of a run of bytes written from start, wrapping at the ring's end.
std::vector<std::uint32_t> blocksFrom(std::uint32_t start, std::uint32_t bytes) {
    std::vector<std::uint32_t> offsets;
    // Counting in 64 bits keeps start + bytes from wrapping; blocksFrom(8387584, 2048) gives
    // {8387584, 0}.
    for (std::uint64_t offset = start; offset < std::uint64_t{start} + bytes; offset += kBlock) {
        offsets.push_back(static_cast<std::uint32_t>(offset % kRing));
    }
    return offsets;
}

// backend is declared first because stream and source hold references to it; the constructor's
// openAudio sizes the backend's ring.
struct Rig {
    Rig() { EXPECT_TRUE(stream.openAudio()); }

    // Brings the write position to target by a refill that sees the play position one byte past it.
    void moveWriteTo(std::uint32_t target) {
        // Needs a fresh Rig (write at 0) and a block-aligned target: target bytes are free, all
        // whole blocks, so the refill ends exactly there.
        backend.playOffset = (target + 1) % kRing;
        stream.refillAudio(source);
        ASSERT_EQ(stream.writePosition(), target);
        // Clears the setup refill's calls and offsets so checks see only the refill under test.
        backend.forget();
        source.offsets.clear();
    }

    RecordingBackend backend;
    AudioStream stream{backend};
    BlockRecorder source{backend};
};

TEST(AudioStream, RingIsEightMebibytesOfWholeBlocks) {
    EXPECT_EQ(AudioStream::kRingBytes, kRing);
    EXPECT_EQ(AudioStream::kBlockBytes, kBlock);
    Rig rig;
    EXPECT_EQ(rig.backend.ring.size(), kRing);
}

TEST(AudioStream, FirstFillRendersAllButOneBlockInRingOrder) {
    Rig rig;
    rig.stream.refillAudio(rig.source);
    // Play and write both at 0 count as a full ring free, less one block: 8191 blocks.
    EXPECT_EQ(rig.source.offsets, blocksFrom(0, kRing - kBlock));
    ASSERT_EQ(rig.backend.callsOf(Call::Lock).size(), 1u);
    EXPECT_EQ(rig.backend.callsOf(Call::Lock)[0].offset, 0u);
    EXPECT_EQ(rig.backend.callsOf(Call::Lock)[0].bytes, kRing - kBlock);
    EXPECT_EQ(rig.stream.writePosition(), kRing - kBlock);
    EXPECT_EQ(rig.backend.count(Call::Play), 0);

    // Nothing has been played: the last block stays free, so a second fill renders nothing.
    rig.backend.forget();
    rig.stream.refillAudio(rig.source);
    // offsets were not cleared, so a size still at 8191 means nothing new was rendered.
    EXPECT_EQ(rig.source.offsets.size(), 8191u);
    EXPECT_EQ(rig.backend.count(Call::Lock), 0);
}

struct RefillCase {
    const char* what;
    std::uint32_t writeOffset;
    std::uint32_t playOffset;
    std::uint32_t lockedBytes;
    std::uint32_t writeAfter;
};

// First case: 1053576 - 1048576 - 1 = 4999 free bytes, four whole blocks, so 4096 bytes and write
// 1052672. Wrap case: 2048 - 8387584 + R - 1 = 3071, two blocks, write wraps to 1024.
TEST(AudioStream, RefillFillsWholeFreeBlocksUpToOneByteBeforeThePlayPosition) {
    const RefillCase cases[] = {
        {"5000 bytes free: four blocks", 1'048'576, 1'053'576, 4096, 1'052'672},
        {"wraps: a block at the end, a block at the start", 8'387'584, 2048, 2048, 1024},
        {"play position at the write position: all but one block", 3072, 3072, kRing - kBlock, 2048},
        {"play position one block ahead: nothing", 4096, 5120, 0, 4096},
        {"play position just behind: all but one block", 4096, 4095, kRing - kBlock, 3072},
        {"play position at the ring's start", 8'386'560, 0, 1024, 8'387'584},
    };
    for (const RefillCase& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.moveWriteTo(c.writeOffset);
        // Set after moveWriteTo, which leaves the play position at target + 1.
        rig.backend.playOffset = c.playOffset;
        rig.stream.refillAudio(rig.source);

        EXPECT_EQ(rig.source.offsets, blocksFrom(c.writeOffset, c.lockedBytes));
        EXPECT_EQ(rig.stream.writePosition(), c.writeAfter);
        const auto locks = rig.backend.callsOf(Call::Lock);
        if (c.lockedBytes == 0) {
            EXPECT_TRUE(locks.empty());
            continue;
        }
        ASSERT_EQ(locks.size(), 1u);
        EXPECT_EQ(locks[0].offset, c.writeOffset);
        EXPECT_EQ(locks[0].bytes, c.lockedBytes);
        // The regions given back are the ones lent, both of them when the range wrapped.
        ASSERT_EQ(rig.backend.returned.size(), 1u);
        EXPECT_EQ(rig.backend.returned[0].first.data, rig.backend.lent[0].first.data);
        EXPECT_EQ(rig.backend.returned[0].first.bytes, rig.backend.lent[0].first.bytes);
        EXPECT_EQ(rig.backend.returned[0].second.data, rig.backend.lent[0].second.data);
        EXPECT_EQ(rig.backend.returned[0].second.bytes, rig.backend.lent[0].second.bytes);
    }
}

TEST(AudioStream, FailedPositionQueryCountsAsTheRingStart) {
    Rig rig;
    rig.moveWriteTo(4096);
    rig.backend.positionFails = true;
    rig.stream.refillAudio(rig.source);
    // F = 0 - 4096 + R - 1 = R - 4097, in whole blocks R - 5120.
    EXPECT_EQ(rig.source.offsets, blocksFrom(4096, kRing - 5120));
    // 4096 + (R - 5120) = R - 1024.
    EXPECT_EQ(rig.stream.writePosition(), kRing - kBlock);
}

TEST(AudioStream, FailingLockIsRetriedAfterRestoreAndPlay) {
    Rig rig;
    // Two failed locks, each followed by a restore and a looping play; the third lock succeeds.
    rig.backend.failingLocks = 2;
    rig.stream.refillAudio(rig.source);
    std::vector<Call> sequence;
    for (const auto& record : rig.backend.calls) {
        sequence.push_back(record.call);
        if (record.call == Call::Play) {
            EXPECT_TRUE(record.looping);
        }
        if (record.call == Call::Unlock) {
            // Calls after the first unlock belong to later rounds and are left out of the
            // sequence.
            break;
        }
    }
    const std::vector<Call> expected = {Call::Open, Call::Position, Call::Lock, Call::Restore, Call::Play,
                                        Call::Lock, Call::Restore,  Call::Play, Call::Lock,    Call::Unlock};
    EXPECT_EQ(sequence, expected);
    EXPECT_EQ(rig.source.offsets.size(), 8191u);
}

TEST(AudioStream, LockThatKeepsFailingIsGivenUpUntilTheNextRefill) {
    Rig rig;
    rig.backend.failingLocks = 1000;
    rig.stream.refillAudio(rig.source);
    EXPECT_EQ(rig.backend.count(Call::Lock), AudioStream::kLockAttempts);
    // No restore or play follows the last failed attempt, hence one fewer of each.
    EXPECT_EQ(rig.backend.count(Call::Restore), AudioStream::kLockAttempts - 1);
    EXPECT_EQ(rig.backend.count(Call::Play), AudioStream::kLockAttempts - 1);
    EXPECT_EQ(rig.backend.count(Call::Unlock), 0);
    EXPECT_TRUE(rig.source.offsets.empty());
    // A refill that gave up leaves the write position where it was.
    EXPECT_EQ(rig.stream.writePosition(), 0u);

    rig.backend.failingLocks = 0;
    rig.stream.refillAudio(rig.source);
    // The next refill starts again from 0 with the full first fill.
    EXPECT_EQ(rig.source.offsets, blocksFrom(0, kRing - kBlock));
}

TEST(AudioStream, RefillReturnsAfterAboutOneRingWhenTheDeviceKeepsFreeingSpace) {
    Rig rig;
    rig.stream.refillAudio(rig.source);
    rig.source.offsets.clear();
    // A device faster than the renderer: ten blocks are played between any two position queries,
    // so every round finds ten blocks free. The lock limit only stops a runaway refill.
    rig.backend.playedPerQuery = 10 * kBlock;
    rig.backend.lockLimit = 5000;
    rig.stream.refillAudio(rig.source);
    EXPECT_GE(rig.source.offsets.size(), 8191u);
    // At least one ring's worth, but fewer than one more round of ten blocks.
    EXPECT_LT(rig.source.offsets.size(), 8191u + 10u);
    // Every round continued where the last one ended.
    const std::uint32_t start = rig.source.offsets.front();
    // Offsets must run on in block steps from the first one, with no gap or repeat.
    EXPECT_EQ(rig.source.offsets,
              blocksFrom(start, static_cast<std::uint32_t>(rig.source.offsets.size()) * kBlock));
}

} // namespace
} // namespace tonegraph
