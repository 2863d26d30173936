#include "app/AlsaBackend.h"
#include "app/AlsaFileSink.h"
#include "app/AudioStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tonegraph {
namespace {

using namespace std::chrono_literals;
using test::PatternSource;

constexpr std::uint32_t kRing = AudioStream::kRingBytes;
constexpr std::uint32_t kBlock = AudioStream::kBlockBytes;

std::string currentTestName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Waits until the device thread has copied everything up to offset into ALSA.
bool waitForPlayPosition(AlsaBackend& backend, std::uint32_t offset) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::uint32_t position = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (backend.playPosition(position) && position == offset) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The "default" PCM writes into a file through ALSA's file plugin over its null sink.
class AlsaFileSink : public ::testing::Test {
protected:
    void SetUp() override {
        directory = test::scratchDirectory(currentTestName());
        output = directory / "out.raw";
        test::useAlsaConfig(directory, test::fileSinkConfig(output));
    }

    std::filesystem::path directory;
    std::filesystem::path output;
};

TEST_F(AlsaFileSink, SinkReceivesExactlyTheRenderedStreamAcrossWraps) {
    AlsaBackend backend;
    AudioStream stream(backend);
    ASSERT_TRUE(stream.openAudio()) << backend.failureReason();
    // Two and a half rings, so that the device thread wraps twice and the writer laps it.
    PatternSource source(20'480);
    stream.refillAudio(source);
    EXPECT_EQ(source.blocksRendered, 8191);
    ASSERT_TRUE(stream.play()) << backend.failureReason();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (source.isRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        stream.refillAudio(source);
    }
    ASSERT_FALSE(source.isRunning());
    ASSERT_TRUE(waitForPlayPosition(backend, stream.writePosition()));
    stream.release();

    const std::string bytes = test::readBinaryFile(output);
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(source.blocksRendered) * kBlock);
    EXPECT_EQ(test::firstPatternMismatch(bytes), -1);
}

TEST_F(AlsaFileSink, LendsOnlyRingThatHasBeenPlayed) {
    AlsaBackend backend;
    ASSERT_TRUE(backend.open(kRing)) << backend.failureReason();
    LockedRegions regions;
    // One byte in front of the play position always stays unwritten.
    EXPECT_FALSE(backend.lock(0, kRing, regions));
    ASSERT_TRUE(backend.lock(0, kRing - kBlock, regions));
    EXPECT_EQ(regions.first.bytes, kRing - kBlock);
    EXPECT_EQ(regions.second.bytes, 0u);
    std::byte* const ringStart = regions.first.data;
    PatternSource source(1'000'000);
    for (std::uint32_t offset = 0; offset < regions.first.bytes; offset += kBlock) {
        source.renderBlock(reinterpret_cast<std::int16_t*>(regions.first.data + offset));
    }
    backend.unlock(regions);
    // Before playback nothing has been played, so nothing more may be written.
    EXPECT_FALSE(backend.lock(kRing - kBlock, kBlock, regions));

    ASSERT_TRUE(backend.play(true)) << backend.failureReason();
    ASSERT_TRUE(waitForPlayPosition(backend, kRing - kBlock));
    // A range over the ring's end comes as its tail and its head.
    ASSERT_TRUE(backend.lock(kRing - kBlock, 2 * kBlock, regions)) << backend.failureReason();
    EXPECT_EQ(regions.first.data, ringStart + (kRing - kBlock));
    EXPECT_EQ(regions.first.bytes, kBlock);
    EXPECT_EQ(regions.second.data, ringStart);
    EXPECT_EQ(regions.second.bytes, kBlock);
    source.renderBlock(reinterpret_cast<std::int16_t*>(regions.first.data));
    source.renderBlock(reinterpret_cast<std::int16_t*>(regions.second.data));
    backend.unlock(regions);
    ASSERT_TRUE(waitForPlayPosition(backend, kBlock));
    EXPECT_EQ(backend.underrunCount(), 0u);
    backend.release();

    const std::string bytes = test::readBinaryFile(output);
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(kRing + kBlock));
    EXPECT_EQ(test::firstPatternMismatch(bytes), -1);
}

TEST(AlsaBackend, MissingDeviceFailsWithOneLineAndAlsaStaysQuiet) {
    const auto directory = test::scratchDirectory(currentTestName());
    test::useAlsaConfig(directory, test::missingPcmConfig());
    AlsaBackend backend;
    ::testing::internal::CaptureStderr();
    const bool opened = backend.open(kRing);
    const std::string alsaOutput = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened);
    EXPECT_EQ(alsaOutput, "");
    const std::string reason(backend.failureReason());
    EXPECT_NE(reason.find("\"default\""), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    // Nothing is open, so nothing can be played or written.
    std::uint32_t position = 0;
    LockedRegions regions;
    EXPECT_FALSE(backend.playPosition(position));
    EXPECT_FALSE(backend.lock(0, kBlock, regions));
    EXPECT_FALSE(backend.play(true));
    backend.release();
}

} // namespace
} // namespace tonegraph
