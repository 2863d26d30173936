/*
 * Writes 16-bit samples with WavWriter into a scratch directory and reads the file back byte by
 * byte. It checks the 44-byte RIFF/WAVE header field by field, then every sample after it.
 * Parameterised layouts vary the channel count, the sample rate and how frames are split across
 * write calls, including no writes at all. A separate test expects open, write and close all to
 * fail for a file in a directory that does not exist.
 */
#include "song/WavWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tonegraph {
namespace {

// Returns a path under TONEGRAPH_TEST_TMP/wav-writer, creating that directory but not the file.
std::filesystem::path scratchFile(const std::string& name) {
    const std::filesystem::path directory = std::filesystem::path(TONEGRAPH_TEST_TMP) / "wav-writer";
    std::filesystem::create_directories(directory);
    return directory / name;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Reads `size` bytes at `at` as a little-endian unsigned number, starting from the last byte. For
// example, bytes 0x44 0xAC give 0xAC * 256 + 0x44 = 44100. bytes.at throws if the range runs past
// the end.
std::uint32_t le(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = value * 256 + bytes.at(at + static_cast<std::size_t>(i));
    }
    return value;
}

std::string tag(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

struct Layout {
    int channels;
    int sampleRate;
    // Each entry is one write call; an empty list writes a header and nothing else.
    std::vector<std::size_t> writes; // frames per write call
};

class WavWriterLayout : public ::testing::TestWithParam<Layout> {};

// A file written in several pieces reads back as a standard PCM file whose samples are exactly the
// ones written, including both ends of the 16-bit range.
TEST_P(WavWriterLayout, FileReadsBackAsPcmWithEverySample) {
    const Layout layout = GetParam();
    const auto path = scratchFile("layout-" + std::to_string(layout.channels) + ".wav");
    std::vector<std::int16_t> samples;
    WavWriter writer;
    ASSERT_TRUE(writer.open(path.string(), layout.channels, layout.sampleRate));
    for (const std::size_t frames : layout.writes) {
        std::vector<std::int16_t> piece(frames * static_cast<std::size_t>(layout.channels));
        for (std::int16_t& sample : piece) {
            // n is the index over every sample written so far, so the pattern continues across
            // write calls.
            const auto n = static_cast<std::uint32_t>(samples.size());
            // In every run of seven samples, the first is -32768 and the next is 32767, covering
            // both ends of the range. The rest take bits 16 to 31 of n times a fixed multiplier,
            // wrapped to 32 bits.
            sample = n % 7 == 0   ? -32768
                     : n % 7 == 1 ? 32767
                                  : static_cast<std::int16_t>(n * 2654435761u >> 16);
            samples.push_back(sample);
        }
        ASSERT_TRUE(writer.write(piece.data(), frames));
    }
    ASSERT_TRUE(writer.close());

    const std::vector<std::uint8_t> bytes = readBytes(path);
    // Two bytes per sample. For example, 256 + 1 + 5000 + 256 = 5513 stereo frames give 22052
    // bytes.
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    ASSERT_EQ(bytes.size(), 44u + dataBytes);
    EXPECT_EQ(tag(bytes, 0), "RIFF");
    // The RIFF size counts everything after its own 8 bytes.
    EXPECT_EQ(le(bytes, 4, 4), bytes.size() - 8);
    EXPECT_EQ(tag(bytes, 8), "WAVE");
    EXPECT_EQ(tag(bytes, 12), "fmt ");
    EXPECT_EQ(le(bytes, 16, 4), 16u);
    // Format 1 is PCM; the fmt chunk before it holds 16 bytes.
    EXPECT_EQ(le(bytes, 20, 2), 1u);
    EXPECT_EQ(le(bytes, 22, 2), static_cast<std::uint32_t>(layout.channels));
    EXPECT_EQ(le(bytes, 24, 4), static_cast<std::uint32_t>(layout.sampleRate));
    // For 44100 Hz stereo: 176400 bytes per second here, and 4 bytes per frame in the block-align
    // field.
    EXPECT_EQ(le(bytes, 28, 4), static_cast<std::uint32_t>(layout.sampleRate * layout.channels * 2));
    EXPECT_EQ(le(bytes, 32, 2), static_cast<std::uint32_t>(layout.channels * 2));
    EXPECT_EQ(le(bytes, 34, 2), 16u);
    EXPECT_EQ(tag(bytes, 36), "data");
    EXPECT_EQ(le(bytes, 40, 4), dataBytes);
    for (std::size_t n = 0; n < samples.size(); ++n) {
        // The int16 cast turns a read-back 0x8000 into -32768.
        ASSERT_EQ(static_cast<std::int16_t>(le(bytes, 44 + 2 * n, 2)), samples[n]) << "sample " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WavWriterLayout,
                         ::testing::Values(Layout{2, 44100, {256, 1, 5000, 256}}, Layout{1, 22050, {3, 4097}},
                                           Layout{2, 44100, {}}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             // Test names must be unique; channels plus write count gives
                             // 2Channels4Writes, 1Channels2Writes and 2Channels0Writes.
                             return std::to_string(info.param.channels) + "Channels" +
                                    std::to_string(info.param.writes.size()) + "Writes";
                         });

TEST(WavWriter, ReportsFilesThatCannotBeWritten) {
    WavWriter writer;
    // The subdirectory is never created, so open must fail; write and close on that writer must
    // then report failure too.
    const auto path = scratchFile("no-such-directory") / "song.wav";
    EXPECT_FALSE(writer.open(path.string()));
    const std::int16_t frame[2] = {1, 2};
    EXPECT_FALSE(writer.write(frame, 1));
    EXPECT_FALSE(writer.close());
}

} // namespace
} // namespace tonegraph
