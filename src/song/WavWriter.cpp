/*
 * Writes 16-bit PCM WAV files through stdio. open writes a header whose lengths are still zero,
 * each write converts samples to little-endian bytes in fixed chunks and appends them, and close
 * rewinds to rewrite the header with the byte count in `written`. The first error number is kept
 * in `failure`; once `failed` is set, write refuses more data and close skips the header rewrite.
 */
#include "song/WavWriter.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace tonegraph {

namespace {

// Stores the low byte first whatever the host order, and drops bits above 16: 0x1234 becomes 34
// 12.
void put16(std::uint8_t* at, std::uint32_t value) noexcept {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* at, std::uint32_t value) noexcept {
    put16(at, value & 0xFFFFu);
    put16(at + 2, value >> 16);
}

constexpr std::uint32_t kBytesPerSample = 2;
// Samples converted per fwrite.
constexpr std::size_t kChunkSamples = 4096;

} // namespace

std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint32_t dataBytes, int channels, int sampleRate) {
    std::array<std::uint8_t, kWavHeaderBytes> header{};
    std::uint8_t* h = header.data();
    const auto frameBytes = static_cast<std::uint32_t>(channels) * kBytesPerSample;
    std::memcpy(h, "RIFF", 4);
    // The RIFF chunk holds everything after its own 8-byte header.
    put32(h + 4, static_cast<std::uint32_t>(kWavHeaderBytes - 8) + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16); // fmt chunk length
    put16(h + 20, 1);  // integer PCM
    put16(h + 22, static_cast<std::uint32_t>(channels));
    put32(h + 24, static_cast<std::uint32_t>(sampleRate));
    put32(h + 28, static_cast<std::uint32_t>(sampleRate) * frameBytes); // bytes per second
    put16(h + 32, frameBytes);                                          // block alignment
    put16(h + 34, 8 * kBytesPerSample);                                 // bits per sample
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
    return header;
}

WavWriter::~WavWriter() {
    if (file != nullptr) {
        close();
    }
}

// Keeps only the first error; an errno of 0 is stored as EIO, so errorNumber is never 0 after a
// failure.
void WavWriter::fail(int errorNumber) noexcept {
    if (!failed) {
        failure = errorNumber != 0 ? errorNumber : EIO;
    }
    failed = true;
}

bool WavWriter::open(const std::string& path, int channels, int sampleRate) {
    if (file != nullptr) {
        close();
    }
    channelCount = channels;
    rate = sampleRate;
    written = 0;
    failed = false;
    failure = 0;
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        failure = errno;
        return false;
    }
    // Zero lengths hold the place until close knows the real sizes.
    const auto header = wavHeader(0, channelCount, rate);
    if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
        fail(errno);
    }
    return !failed;
}

bool WavWriter::write(const std::int16_t* samples, std::size_t frames) {
    if (file == nullptr || failed) {
        return false;
    }
    const std::size_t count = frames * static_cast<std::size_t>(channelCount);
    // The RIFF size field holds 36 plus the data bytes, so the data may reach at most 4294967295 -
    // 36 = 4294967259 bytes.
    const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max() - (kWavHeaderBytes - 8);
    if (written + static_cast<std::uint64_t>(count) * kBytesPerSample > limit) {
        fail(EFBIG);
        return false;
    }
    std::array<std::uint8_t, kChunkSamples * kBytesPerSample> bytes;
    for (std::size_t done = 0; done < count;) {
        const std::size_t chunk = count - done < kChunkSamples ? count - done : kChunkSamples;
        for (std::size_t i = 0; i < chunk; ++i) {
            // The cast keeps the two's-complement bits, so -1 becomes 0xFFFF and is written as FF
            // FF.
            put16(bytes.data() + kBytesPerSample * i, static_cast<std::uint16_t>(samples[done + i]));
        }
        if (std::fwrite(bytes.data(), kBytesPerSample, chunk, file) != chunk) {
            fail(errno);
            return false;
        }
        done += chunk;
    }
    // The limit check above keeps this sum within 32 bits, so the narrowing drops nothing.
    written += static_cast<std::uint32_t>(count * kBytesPerSample);
    return true;
}

bool WavWriter::close() {
    if (file == nullptr) {
        return false;
    }
    if (!failed) {
        // A failed stream keeps the zero-length header written by open.
        const auto header = wavHeader(written, channelCount, rate);
        if (std::fseek(file, 0, SEEK_SET) != 0 ||
            std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
            fail(errno);
        }
    }
    // Buffered samples reach the disk at the close: a full disk shows here.
    if (std::fclose(file) != 0) {
        fail(errno);
    }
    file = nullptr;
    return !failed;
}

} // namespace tonegraph
