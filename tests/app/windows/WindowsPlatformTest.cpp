// The Windows platform layer: message loop and quit messages, the player's flow on them, the heap
// allocator, reserved memory and the DirectSound ring on the machine's default device.
#include "app/Player.h"
#include "app/QuitSignal.h"
#include "app/RecordingBackend.h"
#include "app/windows/DirectSoundBackend.h"
#include "dsp/Allocate.h"
#include "dsp/ReservedMemory.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace tonegraph {
namespace {

using test::Call;
using test::RecordingBackend;

// Empties this thread's queue and the quit requests, so that every test starts from nothing.
void drainMessages() {
    clearQuitRequests();
    MSG message{};
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
    }
}

// Runs for a fixed number of blocks.
class CountingSource final : public BlockSource {
public:
    explicit CountingSource(long runBlocks) : runBlocks(runBlocks) {}
    void renderBlock(std::int16_t* frames) noexcept override {
        frames[0] = static_cast<std::int16_t>(++blocks);
    }
    bool isRunning() const noexcept override { return blocks < runBlocks; }

    long runBlocks;
    long blocks = 0;
};

TEST(WindowsMessageLoop, OrdinaryMessagesAreTakenQuitMessagesEndTheLoop) {
    drainMessages();
    bool quit = true;
    EXPECT_FALSE(takeMessage(quit));
    EXPECT_FALSE(quitWaiting());

    ASSERT_NE(PostThreadMessageA(GetCurrentThreadId(), WM_APP + 7, 1, 2), 0);
    EXPECT_FALSE(quitWaiting());
    EXPECT_TRUE(takeMessage(quit));
    EXPECT_FALSE(quit);
    EXPECT_FALSE(takeMessage(quit));

    postQuit();
    EXPECT_TRUE(quitWaiting());
    // Peeking leaves the quit in the queue; it carries the value -5.
    MSG message{};
    ASSERT_NE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE), 0);
    EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(static_cast<int>(message.wParam), -5);
    EXPECT_TRUE(takeMessage(quit));
    EXPECT_TRUE(quit);
    EXPECT_FALSE(quitWaiting());
    drainMessages();
}

TEST(WindowsMessageLoop, WaitingMessageIsDispatchedAndTheSongPlaysToItsEnd) {
    drainMessages();
    RecordingBackend backend;
    // The device frees 16 blocks per position query.
    backend.playedPerQuery = 16 * 1024;
    CountingSource source(8191 + 200);
    ASSERT_NE(PostThreadMessageA(GetCurrentThreadId(), WM_APP + 1, 0, 0), 0);
    EXPECT_EQ(playSong(source, backend, std::chrono::milliseconds(0)), 0);
    EXPECT_GE(source.blocks, source.runBlocks);
    EXPECT_EQ(backend.count(Call::Play), 1);
    EXPECT_EQ(backend.calls.back().call, Call::Release);
    bool quit = false;
    EXPECT_FALSE(takeMessage(quit)) << "the posted message should have been taken by the loop";
}

TEST(WindowsMessageLoop, PlaybackThatCannotStartPostsAQuitAndTheLoopRunsNoPass) {
    drainMessages();
    RecordingBackend backend;
    backend.playFails = true;
    backend.playedPerQuery = 16 * 1024;
    CountingSource source(1'000'000);
    EXPECT_EQ(playSong(source, backend, std::chrono::milliseconds(0)), 0);
    // Only the first fill ran: 8,191 blocks, no top-up after the failed start.
    EXPECT_EQ(source.blocks, 8191);
    EXPECT_EQ(backend.calls.back().call, Call::Release);
    drainMessages();
}

TEST(WindowsAllocator, BlocksComeZeroedAlignedWithZeroMarginsFromTheWindowsHeap) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
        auto* block = static_cast<unsigned char*>(allocate(size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
        // The block (with its margins) is a fixed Windows heap block of the requested size + 32.
        EXPECT_GE(GlobalSize(block - 16), size + 32);
        for (std::size_t i = 0; i < size + 32; ++i) {
            ASSERT_EQ(block[i - 16], 0) << "byte " << i << " of " << size;
        }
        deallocate(block);
    }
}

TEST(WindowsReservedMemory, ReadsZeroAndTakesPagesOnlyWhenTouched) {
    const std::size_t page = ReservedMemory::pageSize();
    ReservedMemory memory(64 * page);
    auto* bytes = static_cast<unsigned char*>(memory.data());
    EXPECT_EQ(memory.size(), 64 * page);
    EXPECT_EQ(memory.residentBytes(), 0u);
    bytes[5 * page + 1] = 1;
    EXPECT_EQ(memory.residentBytes(bytes + 5 * page, page), page);
    EXPECT_LE(memory.residentBytes(), 2 * page);
    EXPECT_EQ(bytes[40 * page], 0);
}

// The real device: Wine's DirectSound over ALSA in make test-windows. Skipped where there is none.
TEST(DirectSoundBackend, RingWrapsAtItsEndPlaysAndReleases) {
    constexpr std::uint32_t kRing = 1 << 16;
    DirectSoundBackend backend;
    if (!backend.open(kRing)) {
        GTEST_SKIP() << "no DirectSound device: " << backend.failureReason();
    }
    LockedRegions regions;
    ASSERT_TRUE(backend.lock(kRing - 3072, 8192, regions)) << backend.failureReason();
    EXPECT_EQ(regions.first.bytes, 3072u);
    EXPECT_EQ(regions.second.bytes, 8192u - 3072u);
    ASSERT_NE(regions.first.data, nullptr);
    ASSERT_NE(regions.second.data, nullptr);
    // The two regions are the ring's end and its start.
    EXPECT_EQ(regions.second.data + kRing - 3072, regions.first.data);
    backend.unlock(regions);

    std::uint32_t start = 0;
    ASSERT_TRUE(backend.playPosition(start)) << backend.failureReason();
    EXPECT_EQ(start, 0u);
    ASSERT_TRUE(backend.play(true)) << backend.failureReason();
    std::uint32_t position = 0;
    for (int i = 0; i < 100 && position == 0; ++i) {
        Sleep(10);
        ASSERT_TRUE(backend.playPosition(position));
    }
    EXPECT_GT(position, 0u) << "the play position should move once the ring plays";
    EXPECT_LT(position, kRing);
    EXPECT_TRUE(backend.restore());
    backend.release();
    EXPECT_FALSE(backend.playPosition(position));
}

} // namespace
} // namespace tonegraph
