// Writes 16-bit PCM WAV files: the 44-byte RIFF header of a plain PCM file, then the interleaved
// samples in little-endian order. The two length fields are filled in when the file is closed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tonegraph {

// Bytes before the first sample: RIFF chunk header (12), "fmt " chunk (24), "data" chunk header (8).
inline constexpr std::size_t kWavHeaderBytes = 44;

// The header of a PCM file holding dataBytes bytes of 16-bit samples; channels 1..65535, sampleRate
// in Hz.
std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint32_t dataBytes, int channels, int sampleRate);

class WavWriter {
public:
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    // Closes the file if it is still open (a failure then goes unreported).
    ~WavWriter();

    // Creates (or truncates) path and writes a header for an empty stream. False when the file
    // cannot be created or written; an open file is closed first.
    bool open(const std::string& path, int channels = 2, int sampleRate = 44100);

    // Appends frames frames of interleaved samples (channels per frame). False on a write error or
    // when the stream would pass the 4 GiB limit of the format.
    bool write(const std::int16_t* samples, std::size_t frames);

    // Fills in the lengths and closes the file; false when any write or the close failed.
    bool close();

    bool isOpen() const noexcept { return file != nullptr; }
    // The system's error number of the first failure (EFBIG for the 4 GiB limit); 0 when none.
    int errorNumber() const noexcept { return failure; }
    std::uint32_t dataBytes() const noexcept { return written; }

private:
    void fail(int errorNumber) noexcept;

    std::FILE* file = nullptr;
    int channelCount = 2;
    int rate = 44100;
    std::uint32_t written = 0;
    bool failed = false;
    int failure = 0;
};

} // namespace tonegraph
