// The song as the program plays it: fixed-width little-endian tables read strictly in order,
// each through its own running cursor, so no table stores offsets into another.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tonegraph {

inline constexpr int kTrackCount = 14;
inline constexpr int kPatchKindCount = 4; // voice audio, instrument audio, control, settings
inline constexpr int kSettingsCount = 5;
inline constexpr int kNoModule = 255;     // the type of a settings entry: it builds nothing
inline constexpr int kMaxRowEntries = 10; // note-ons, note-offs or changes in one track row

// Bytes per element of each table.
inline constexpr int kEntryBytes = 4;        // slot, type, parameter count, connection count
inline constexpr int kControlEntryBytes = 5; // ... and route count
inline constexpr int kConnectionBytes = 3;   // target input, source slot, source output
inline constexpr int kRouteBytes = 8;        // int32 target, float32 amount
inline constexpr int kChangeBytes = 8;       // int32 address, float32 value

// Reads little-endian values one after another from a table.
class TableCursor {
public:
    explicit TableCursor(std::span<const std::uint8_t> table) noexcept : bytes(table) {}

    std::uint8_t u8() noexcept { return static_cast<std::uint8_t>(take(1)); }
    std::int8_t s8() noexcept { return static_cast<std::int8_t>(take(1)); }
    std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() noexcept { return static_cast<std::uint32_t>(take(4)); }
    std::int32_t s32() noexcept { return static_cast<std::int32_t>(take(4)); }
    float f32() noexcept {
        const std::uint32_t bits = u32();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    std::size_t position() const noexcept { return offset; }
    // Whether count more bytes are there to read.
    bool has(std::size_t count) const noexcept { return offset + count <= bytes.size(); }

private:
    // Reading past the end gives zeros: the loader has checked every size before anything reads.
    // The bounds are checked once per value, not once per byte: with a check per byte, GCC 12's
    // loop vectoriser for AVX-512 (-march=native on such a machine) packs the lane masks of a loop
    // that counts values by kind wrongly, and the song check counted 118 notes out of 623.
    std::uint64_t take(int count) noexcept {
        std::uint64_t value = 0;
        const std::size_t available =
            offset < bytes.size() ? std::min(static_cast<std::size_t>(count), bytes.size() - offset) : 0;
        for (std::size_t i = 0; i < available; ++i) {
            value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
        }
        offset += static_cast<std::size_t>(count);
        return value;
    }

    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
};

// Views of the thirteen tables plus the song's counts, tempo and silence threshold.
struct SongTables {
    int positionCount = 0;                            // order positions (the song: 55)
    int patternCount = 0;                             // patterns (the song: 66)
    std::span<const std::uint8_t> buildCounts;        // 14 x 4 u8
    std::span<const std::uint8_t> buildEntries;       // entries of 4 (kind 2: 5) u8
    std::span<const std::uint8_t> connectionList;     // 3 u8 each
    std::span<const std::uint8_t> parameterValues;    // f32
    std::span<const std::uint8_t> routeList;          // {s32, f32}
    std::span<const std::uint8_t> orderLengths;       // positionCount u16
    std::span<const std::uint8_t> patternEventCounts; // patternCount u32
    std::span<const std::uint8_t> noteKeys;           // s8
    std::span<const std::uint8_t> noteVelocities;     // s8
    std::span<const std::uint8_t> noteLengths;        // u16
    std::span<const std::uint8_t> rowDeltas;          // u16
    std::span<const std::uint8_t> orderList;          // 14 x positionCount u8
    std::span<const std::uint8_t> parameterChanges;   // {s32, f32}
    float songTempo = 0.0f;                           // beats per minute
    float silenceThreshold = 0.0f;                    // output level that counts as silence

    // Rows of the arrangement: the sum of the order lengths (up to 65,535 positions of 65,535 rows,
    // so counted in 64 bits).
    long long rowCount() const noexcept {
        TableCursor cursor(orderLengths);
        long long rows = 0;
        for (int s = 0; s < positionCount; ++s) {
            rows += cursor.u16();
        }
        return rows;
    }
};

// Tables that own their bytes (a song read from a file, or one being encoded).
struct SongBuffers {
    int positionCount = 0;
    int patternCount = 0;
    std::vector<std::uint8_t> buildCounts, buildEntries, connectionList, parameterValues, routeList,
        orderLengths, patternEventCounts, noteKeys, noteVelocities, noteLengths, rowDeltas, orderList,
        parameterChanges;
    float songTempo = 0.0f;
    float silenceThreshold = 0.0f;

    SongTables tables() const noexcept {
        return {positionCount,   patternCount,    buildCounts,  buildEntries,       connectionList,
                parameterValues, routeList,       orderLengths, patternEventCounts, noteKeys,
                noteVelocities,  noteLengths,     rowDeltas,    orderList,          parameterChanges,
                songTempo,       silenceThreshold};
    }
};

// Appends little-endian values to a table.
inline void putU8(std::vector<std::uint8_t>& table, std::uint32_t value) {
    table.push_back(static_cast<std::uint8_t>(value));
}
inline void putU16(std::vector<std::uint8_t>& table, std::uint32_t value) {
    putU8(table, value & 0xFF);
    putU8(table, (value >> 8) & 0xFF);
}
inline void putU32(std::vector<std::uint8_t>& table, std::uint32_t value) {
    putU16(table, value & 0xFFFF);
    putU16(table, value >> 16);
}
inline void putF32(std::vector<std::uint8_t>& table, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putU32(table, bits);
}

} // namespace tonegraph
