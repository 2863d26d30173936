// Test support for runs through ALSA without a sound card: scratch directories, ALSA configurations
// that send the "default" PCM into a raw file (ALSA's file plugin over its null sink) or to a PCM
// that does not exist, and a block source whose every sample is known.
#pragma once

#include "app/BlockSource.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tonegraph::test {

// An empty directory for one test, unique to this process.
inline std::filesystem::path scratchDirectory(std::string_view name) {
    const std::filesystem::path directory =
        std::filesystem::path(TONEGRAPH_TEST_TMP) / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory;
}

inline void writeTextFile(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readBinaryFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// "default" writes the raw stream it receives into output and discards it.
inline std::string fileSinkConfig(const std::filesystem::path& output) {
    return "pcm.!default {\n"
           "    type file\n"
           "    slave.pcm { type null }\n"
           "    file \"" +
           output.string() +
           "\"\n"
           "    format \"raw\"\n"
           "}\n";
}

// "default" names a PCM that is defined nowhere.
inline std::string missingPcmConfig() {
    return "pcm.!default \"tonegraph_no_such_pcm\"\n";
}

// Makes this process's ALSA read only the given configuration (ALSA reloads it when the path changes).
inline void useAlsaConfig(const std::filesystem::path& directory, const std::string& config) {
    const std::filesystem::path path = directory / "alsa.conf";
    writeTextFile(path, config);
    ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

// Sample n of the test stream: a multiplicative hash of n, so that a lost, repeated, stale or moved
// block shows in the output.
inline std::int16_t patternSample(std::uint64_t n) {
    return static_cast<std::int16_t>(static_cast<std::uint32_t>(n * 2654435761u) >> 16);
}

// Renders the pattern block after block; runs for runBlocks blocks. When raiseAt is reached it raises
// raiseCount SIGINTs, as a user pressing Ctrl+C would.
class PatternSource final : public BlockSource {
public:
    explicit PatternSource(long runBlocks) : runBlocks(runBlocks) {}

    void renderBlock(std::int16_t* frames) noexcept override {
        for (int i = 0; i < kBlockFrames * 2; ++i) {
            frames[i] = patternSample(nextSample++);
        }
        ++blocksRendered;
        if (blocksRendered == raiseAt) {
            for (int i = 0; i < raiseCount; ++i) {
                std::raise(SIGINT);
            }
        }
    }
    bool isRunning() const noexcept override { return blocksRendered < runBlocks; }

    long runBlocks;
    long raiseAt = -1;
    int raiseCount = 1;
    long blocksRendered = 0;
    std::uint64_t nextSample = 0;
};

// Index of the first 16-bit sample of bytes that differs from the pattern, or -1 when all match.
inline long firstPatternMismatch(const std::string& bytes) {
    const auto samples = static_cast<long>(bytes.size() / 2);
    for (long n = 0; n < samples; ++n) {
        const auto low = static_cast<std::uint8_t>(bytes[2 * n]);
        const auto high = static_cast<std::uint8_t>(bytes[2 * n + 1]);
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
        if (sample != patternSample(static_cast<std::uint64_t>(n))) {
            return n;
        }
    }
    return -1;
}

} // namespace tonegraph::test
