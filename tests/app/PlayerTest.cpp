#include "app/Player.h"
#include "app/AlsaBackend.h"
#include "app/AlsaFileSink.h"
#include "app/ChildProcess.h"
#include "app/QuitSignal.h"
#include "app/RecordingBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

namespace tonegraph {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::PatternSource;

constexpr long kFirstFillBlocks = 8191;
constexpr std::size_t kBlock = 1024;

std::string currentTestName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Starts a player as a user would, from a home whose ALSA configuration is asoundrc. Unless told
// otherwise it is the player built around the short test song, so runs take seconds.
std::unique_ptr<ChildProcess> startPlayer(const std::filesystem::path& home, const std::string& asoundrc,
                                          const std::vector<std::string>& args = {},
                                          const std::string& program = TONEGRAPH_TEST_PLAYER) {
    test::writeTextFile(home / ".asoundrc", asoundrc);
    return std::make_unique<ChildProcess>(
        program, args,
        std::map<std::string, std::string>{{"HOME", home.string()},
                                           {"XDG_CONFIG_HOME", (home / ".config").string()}},
        std::vector<std::string>{"ALSA_CONFIG_PATH"});
}

std::chrono::duration<double> elapsedSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start;
}

TEST(Player, QuitSignalsStopTheRenderingAtOnceAndTheSecondEndsThePlayOut) {
    // One signal: nothing more is rendered, the ring plays out for the whole final wait. Two: the
    // wait ends too. The signals come from inside a refill that renders a whole ring (ALSA's null
    // sink takes the stream faster than real time), where the quit must be seen before the next
    // block, not after the ring.
    for (const int signals : {1, 2}) {
        SCOPED_TRACE(signals);
        const auto directory = test::scratchDirectory(currentTestName());
        const auto output = directory / "out.raw";
        test::useAlsaConfig(directory, test::fileSinkConfig(output));
        installQuitHandlers();
        clearQuitRequests();
        // A song that would never end: Ctrl+C after 12,000 blocks is the only way out.
        PatternSource source(1L << 40);
        source.raiseAt = 12'000;
        source.raiseCount = signals;
        AlsaBackend backend;
        // Should the refill stop rendering, the source never raises its signal: two signals after
        // 30 s then end the run, and the test fails instead of hanging.
        std::atomic<bool> finished{false};
        std::thread watchdog([&finished] {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!finished.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            if (!finished.load()) {
                std::raise(SIGINT);
                std::raise(SIGINT);
            }
        });
        const auto finalWait = signals == 1 ? 1000ms : 20'000ms;
        const auto start = std::chrono::steady_clock::now();
        const int exitCode = playSong(source, backend, finalWait);
        const auto elapsed = elapsedSince(start);
        finished.store(true);
        watchdog.join();
        clearQuitRequests();

        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(source.blocksRendered, 12'000) << "no block may be rendered after the signal";
        if (signals == 1) {
            EXPECT_GE(elapsed, finalWait);
        } else {
            EXPECT_LT(elapsed, finalWait / 4) << "the second signal must cut the final wait short";
        }
        EXPECT_LT(elapsed, 25s);
        // What was rendered reached the sink, whole blocks of the pattern (after two signals the
        // device is stopped at once, so it may have taken only part of it).
        const std::string bytes = test::readBinaryFile(output);
        if (signals == 1) {
            EXPECT_EQ(bytes.size(), static_cast<std::size_t>(source.blocksRendered) * kBlock);
        }
        EXPECT_LE(bytes.size(), static_cast<std::size_t>(source.blocksRendered) * kBlock);
        EXPECT_EQ(test::firstPatternMismatch(bytes), -1);
    }
}

TEST(Player, ConsoleTextToAPipeNobodyReadsDoesNotStopThePlayer) {
    const auto home = test::scratchDirectory(currentTestName());
    test::writeTextFile(home / ".asoundrc", test::fileSinkConfig(home / "out.raw"));
    const auto player = std::make_unique<ChildProcess>(
        TONEGRAPH_TEST_PLAYER, std::vector<std::string>{},
        std::map<std::string, std::string>{{"HOME", home.string()},
                                           {"XDG_CONFIG_HOME", (home / ".config").string()}},
        std::vector<std::string>{"ALSA_CONFIG_PATH"}, ChildProcess::Output::BrokenPipe);
    // The player renders its first fill into the sink; two signals then end it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto played = [&] {
        std::error_code missing;
        const auto size = std::filesystem::file_size(home / "out.raw", missing);
        return missing ? 0 : size;
    };
    while (played() < kFirstFillBlocks * kBlock / 2 && player->running() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(player->running()) << "exit code " << player->waitForExit(0ms).value_or(-1) << ": "
                                   << player->err();
    player->sendSignal(SIGINT);
    // Two signals sent at once may arrive as one.
    std::this_thread::sleep_for(200ms);
    player->sendSignal(SIGINT);
    EXPECT_EQ(player->waitForExit(20s), std::optional<int>(0));
    EXPECT_EQ(player->err(), "");
}

TEST(Player, PlaybackThatCannotStartReportsSkipsTheLoopAndStillWaits) {
    clearQuitRequests();
    test::RecordingBackend backend;
    backend.playFails = true;
    PatternSource source(1L << 40);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const int exitCode = playSong(source, backend, 300ms);
    const auto elapsed = elapsedSince(start);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    clearQuitRequests();

    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(out, "Couldn't play buffer!\n");
    EXPECT_EQ(err, "tonegraph: the test device refused\n");
    // Only the first fill was rendered: the posted quit ended the loop before its first pass.
    EXPECT_EQ(source.blocksRendered, kFirstFillBlocks);
    EXPECT_EQ(backend.count(test::Call::Lock), 1);
    EXPECT_GE(elapsed, 300ms);
    ASSERT_FALSE(backend.calls.empty());
    EXPECT_EQ(backend.calls.back().call, test::Call::Release);
}

TEST(Player, MissingDevicePrintsTheMessageAndExitsAtOnce) {
    const std::vector<std::vector<std::string>> argumentLists = {{}, {"--loud", "song.xm"}};
    for (const auto& args : argumentLists) {
        SCOPED_TRACE(args.empty() ? "no arguments" : "ignored arguments");
        const auto player = startPlayer(test::scratchDirectory(currentTestName()), test::missingPcmConfig(),
                                        args, TONEGRAPH_PLAYER);
        const auto exitCode = player->waitForExit(20s);
        ASSERT_TRUE(exitCode.has_value());
        EXPECT_EQ(*exitCode, 0);
        EXPECT_LT(player->elapsed(), 10s);
        EXPECT_EQ(player->out(), std::string(kCreditsText) + "Couldn't open DirectSound!\n");
        // ALSA's own report is replaced by one line of ours.
        const std::string& err = player->err();
        EXPECT_EQ(err.rfind("tonegraph: ", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
}

TEST(Player, HelpAndVersionPrintAndExitWithoutPlaying) {
    const std::pair<const char*, const char*> cases[] = {{"--help", "Usage: tonegraph"},
                                                         {"--version", "tonegraph "}};
    for (const auto& [argument, start] : cases) {
        SCOPED_TRACE(argument);
        const auto home = test::scratchDirectory(currentTestName());
        const auto player = startPlayer(home, test::fileSinkConfig(home / "out.raw"), {argument});
        const auto exitCode = player->waitForExit(20s);
        ASSERT_TRUE(exitCode.has_value());
        EXPECT_EQ(*exitCode, 0);
        EXPECT_EQ(player->out().rfind(start, 0), 0u) << player->out();
        EXPECT_EQ(player->out().find(kCreditsText), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(home / "out.raw"));
    }
}

TEST(Player, SecondQuitSignalEndsThePlayOutWait) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const auto home = test::scratchDirectory(currentTestName());
        const auto player = startPlayer(home, test::fileSinkConfig(home / "out.raw"));
        // The credits are printed after the handlers are installed.
        ASSERT_TRUE(player->waitForOutput(kCreditsText.size(), 20s)) << player->err();
        player->sendSignal(signal);
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(player->running()) << "one signal must leave the play-out wait running";
        player->sendSignal(signal);
        const auto sent = std::chrono::steady_clock::now();
        const auto exitCode = player->waitForExit(20s);
        ASSERT_TRUE(exitCode.has_value());
        EXPECT_EQ(*exitCode, 0);
        EXPECT_LT(elapsedSince(sent), 5s);
        EXPECT_EQ(player->out(), kCreditsText);
        EXPECT_EQ(player->err(), "");
    }
}

// The sample data of a 16-bit WAV file as written by the render tool.
std::string wavSamples(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Walk the chunks after "RIFF....WAVE" to the "data" chunk.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (id == "data") {
            return bytes.substr(at + 8, size);
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

TEST(Player, FullRunPlaysTheSongWaitsAndExits) {
    const auto home = test::scratchDirectory(currentTestName());
    // The render tool's samples, for comparison with what the player sends to the device.
    const auto render = std::make_unique<ChildProcess>(
        TONEGRAPH_RENDER,
        std::vector<std::string>{"--song", TONEGRAPH_SHORT_SONG, "-o", (home / "render.wav").string()},
        std::map<std::string, std::string>{});
    ASSERT_EQ(render->waitForExit(180s), std::optional<int>(0)) << render->err();
    const std::string rendered = wavSamples(home / "render.wav");
    ASSERT_GT(rendered.size(), 0u);

    const auto player = startPlayer(home, test::fileSinkConfig(home / "out.raw"));
    const auto exitCode = player->waitForExit(180s);
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 0);
    EXPECT_GE(player->elapsed(), 47'354ms);
    EXPECT_EQ(player->out(), kCreditsText);
    EXPECT_EQ(player->err(), "");
    // Everything rendered reached the sink in whole blocks, at least the first fill.
    const auto size = std::filesystem::file_size(home / "out.raw");
    EXPECT_EQ(size % kBlock, 0u);
    EXPECT_GE(size, static_cast<std::uintmax_t>(kFirstFillBlocks) * kBlock);
    // The stream begins with exactly the render tool's samples; after the song's end only silence.
    std::ifstream captured(home / "out.raw", std::ios::binary);
    const std::string played((std::istreambuf_iterator<char>(captured)), std::istreambuf_iterator<char>());
    ASSERT_GE(played.size(), rendered.size());
    EXPECT_TRUE(played.compare(0, rendered.size(), rendered) == 0)
        << "the player's stream differs from the render";
    EXPECT_EQ(played.find_first_not_of('\0', rendered.size()), std::string::npos);
}

} // namespace
} // namespace tonegraph
