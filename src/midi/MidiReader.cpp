/*
 * Decodes the bytes of a Standard MIDI File into a MidiFile. decode checks the header chunk and
 * its timing, then walks the chunks and hands each track chunk's byte range to a TrackReader,
 * which turns its events into MidiEvents at absolute ticks. Any malformed byte ends the whole read
 * by throwing a ReadFault whose message gives the byte offset from the start of the file. readMidi
 * catches it and returns that message with an empty file, and loadMidiFile reads a size-bounded
 * file from disk and passes its bytes to readMidi.
 */
#include "midi/MidiReader.h"

#include "song/SongFile.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace tonegraph {

namespace {

// Thrown only by fail and caught only in readMidi, so a fault anywhere in the parse unwinds
// straight out of it.
struct ReadFault {
    std::string message;
};

// Marked noreturn, so number() can end with a call to fail and no return.
template <typename... Parts> [[noreturn]] void fail(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    throw ReadFault{text.str()};
}

// Header chunk: format, track count, division (6 bytes of data at least).
constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::size_t kHeaderDataBytes = 6;
// A variable-length number has at most four bytes of seven bits each.
constexpr int kMaxNumberBytes = 4;

// Reads one track chunk's events. Offsets in messages count from the start of the file.
class TrackReader {
public:
    // end is exclusive and is the chunk's end, which decode has already checked to lie inside the
    // file.
    TrackReader(std::span<const std::uint8_t> file, std::size_t begin, std::size_t end, int trackIndex)
        : bytes(file), at(begin), limit(end), track(trackIndex) {}

    // Reads events until the chunk's bytes run out or an end-of-track meta event comes; tick adds
    // up the delta times, so events carry absolute ticks.
    void read(MidiTrack& out) {
        std::uint64_t tick = 0;
        // 0 means there is no channel status to reuse; meta and system exclusive events set it
        // back to 0, so a data byte right after one of them fails.
        int runningStatus = 0;
        bool named = false;
        while (at < limit) {
            out.endTick = tick;
            tick += number("delta time");
            const std::size_t eventStart = at;
            int status = byte("event");
            if (status < 0x80) {
                // Running status: the data byte belongs to a message of the last channel status.
                if (runningStatus == 0) {
                    fail("track ", track, ", byte ", eventStart, ": data byte 0x", hex(status),
                         " with no status byte before it (running status needs one)");
                }
                status = runningStatus;
                // Steps back so the byte just read is read again as the message's first data byte.
                --at;
            }
            if (status == 0xFF) {
                runningStatus = 0;
                const int type = byte("meta event type");
                const std::uint32_t length = number("meta event length");
                // need checks that the meta data fits in the chunk before data is read through the
                // pointer.
                need(length, "meta event");
                const std::uint8_t* data = bytes.data() + at;
                if (type == 0x2F) { // end of track: whatever follows in the chunk is not read
                    out.endTick = tick;
                    return;
                }
                // Three bytes, most significant first: 07 A1 20 gives 500000 microseconds. A tempo
                // meta event of any other length is skipped.
                if (type == 0x51 && length == 3) { // tempo
                    const std::uint32_t microseconds = static_cast<std::uint32_t>(data[0]) << 16 |
                                                       static_cast<std::uint32_t>(data[1]) << 8 | data[2];
                    out.events.push_back({tick, MidiEventKind::Tempo, 0, 0, microseconds});
                } else if (type == 0x03 && !named) { // track name
                    out.name.assign(reinterpret_cast<const char*>(data), length);
                    named = true;
                }
                at += length;
            } else if (status == 0xF0 || status == 0xF7) {
                // System exclusive data (or a continuation / escape): skipped by its length.
                runningStatus = 0;
                const std::uint32_t length = number("system exclusive length");
                need(length, "system exclusive event");
                at += length;
            } else if (status >= 0xF0) {
                fail("track ", track, ", byte ", eventStart, ": status byte 0x", hex(status),
                     " (a system message of a live stream) has no place in a MIDI file");
            } else {
                runningStatus = status;
                channelMessage(status, tick, out);
            }
        }
    }

private:
    // Two uppercase hex digits for byte values: 10 gives "0A" and 200 gives "C8".
    static std::string hex(int value) {
        std::ostringstream text;
        text << std::hex << std::uppercase << (value < 16 ? "0" : "") << value;
        return text.str();
    }

    // Every byte of an event is read through here, so reading never passes limit; running out of
    // bytes fails with what was being read.
    int byte(const char* what) {
        if (at >= limit) {
            fail("track ", track, ", byte ", at, ": the track chunk ends inside a ", what);
        }
        return bytes[at++];
    }

    void need(std::uint32_t length, const char* what) {
        // Written as a subtraction so at + length cannot overflow; at never exceeds limit at this
        // point.
        if (length > limit - at) {
            fail("track ", track, ", byte ", at, ": ", what, " of ", length,
                 " bytes, but the track chunk has ", limit - at, " bytes left");
        }
    }

    // A variable-length number: seven bits a byte, most significant first, high bit set on every
    // byte but the last.
    std::uint32_t number(const char* what) {
        const std::size_t start = at;
        std::uint32_t value = 0;
        // Example: bytes 0x81 0x00 give 1 << 7 | 0 = 128. A fourth byte with its high bit still
        // set fails, so values stay below 2^28.
        for (int i = 0; i < kMaxNumberBytes; ++i) {
            const int b = byte(what);
            value = value << 7 | static_cast<std::uint32_t>(b & 0x7F);
            if ((b & 0x80) == 0) {
                return value;
            }
        }
        fail("track ", track, ", byte ", start, ": ", what, " is a variable-length number longer than ",
             kMaxNumberBytes, " bytes");
    }

    // Fails on a status byte, so a cut-short message is not merged with the next event.
    int dataByte() {
        const std::size_t where = at;
        const int value = byte("channel message");
        if (value >= 0x80) {
            fail("track ", track, ", byte ", where, ": status byte 0x", hex(value),
                 " where a channel message needs a data byte");
        }
        return value;
    }

    // Only statuses 0x80 to 0xEF reach here; the low four bits are the channel, and every such
    // message has at least one data byte, read before the switch.
    void channelMessage(int status, std::uint64_t tick, MidiTrack& out) {
        MidiEvent event;
        event.tick = tick;
        event.channel = static_cast<std::uint8_t>(status & 0x0F);
        const int first = dataByte();
        event.key = static_cast<std::uint8_t>(first);
        switch (status & 0xF0) {
        case 0x80:
            event.kind = MidiEventKind::NoteOff;
            event.value = static_cast<std::uint32_t>(dataByte());
            break;
        case 0x90:
            event.value = static_cast<std::uint32_t>(dataByte());
            event.kind = event.value == 0 ? MidiEventKind::NoteOff : MidiEventKind::NoteOn;
            break;
        case 0xA0:
            event.kind = MidiEventKind::KeyPressure;
            event.value = static_cast<std::uint32_t>(dataByte());
            break;
        case 0xB0:
            event.kind = MidiEventKind::Controller;
            event.value = static_cast<std::uint32_t>(dataByte());
            break;
        case 0xC0:
            event.kind = MidiEventKind::ProgramChange;
            break;
        case 0xD0:
            event.kind = MidiEventKind::ChannelPressure;
            // Channel pressure has one data byte, so its value moves from key to value.
            event.value = event.key;
            event.key = 0;
            break;
        default: // 0xE0: least significant seven bits first
            event.kind = MidiEventKind::PitchBend;
            // Example: bytes 0x00 0x40 give 0 | 64 << 7 = 8192, the resting position.
            event.value = static_cast<std::uint32_t>(first | dataByte() << 7);
            event.key = 0;
            break;
        }
        out.events.push_back(event);
    }

    std::span<const std::uint8_t> bytes;
    std::size_t at;
    std::size_t limit;
    int track;
};

// Reads count bytes as one big-endian number; the caller must first check that they lie in the
// span. Example: 00 00 00 06 gives 6.
std::uint32_t bigEndian(std::span<const std::uint8_t> bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    }
    return value;
}

void decode(std::span<const std::uint8_t> bytes, MidiFile& file) {
    const std::size_t size = bytes.size();
    // The 14 bytes are the chunk type and length, then format, track count and division.
    if (size < kChunkHeaderBytes + kHeaderDataBytes) {
        fail("byte 0: ", size, " bytes are too few for a MIDI file (its header alone takes ",
             kChunkHeaderBytes + kHeaderDataBytes, ")");
    }
    if (std::memcmp(bytes.data(), "MThd", 4) != 0) {
        fail("byte 0: not a MIDI file (it does not begin with \"MThd\")");
    }
    // Header bytes beyond the six read are skipped, because tracks start after the whole header
    // chunk.
    const std::uint32_t headerLength = bigEndian(bytes, 4, 4);
    if (headerLength < kHeaderDataBytes) {
        fail("byte 4: header chunk of ", headerLength, " bytes; it needs at least ", kHeaderDataBytes);
    }
    if (headerLength > size - kChunkHeaderBytes) {
        fail("byte 4: header chunk of ", headerLength, " bytes, but only ", size - kChunkHeaderBytes,
             " bytes follow");
    }
    file.format = static_cast<int>(bigEndian(bytes, 8, 2));
    const std::uint32_t trackCount = bigEndian(bytes, 10, 2);
    const std::uint32_t division = bigEndian(bytes, 12, 2);
    if (file.format == 2) {
        fail("byte 8: format 2 (independent sequences, one after another) is not read; formats 0 and 1 are");
    }
    if (file.format > 2) {
        fail("byte 8: unknown format ", file.format, "; formats 0 and 1 are read");
    }
    // A format 1 header with 0 tracks passes and yields a file with no tracks.
    if (file.format == 0 && trackCount != 1) {
        fail("byte 10: a format 0 file has one track, this header announces ", trackCount);
    }
    if (division == 0) {
        fail("byte 12: division 0: a tick would last no time");
    }
    file.timing = {};
    if ((division & 0x8000) != 0) {
        // SMPTE timing: the high byte is minus the frames per second, the low byte ticks per frame.
        const int frames = 256 - static_cast<int>(division >> 8);
        const int ticks = static_cast<int>(division & 0xFF);
        if (frames != 24 && frames != 25 && frames != 29 && frames != 30) {
            fail("byte 12: SMPTE division of ", frames, " frames per second; MIDI knows 24, 25, 29 and 30");
        }
        if (ticks == 0) {
            fail("byte 13: SMPTE division of 0 ticks per frame: a tick would last no time");
        }
        file.timing.framesPerSecond = frames;
        file.timing.ticksPerFrame = ticks;
    } else {
        file.timing.ticksPerQuarter = static_cast<int>(division);
    }

    // Each chunk takes at least its 8-byte header: a track count beyond what the bytes can hold
    // is refused before anything is allocated for it.
    std::size_t at = kChunkHeaderBytes + headerLength;
    // Integer division: 100 bytes left allow at most 12 chunks.
    if (trackCount > (size - at) / kChunkHeaderBytes) {
        fail("byte 10: the header announces ", trackCount, " tracks, but the ", size - at,
             " bytes after it hold at most ", (size - at) / kChunkHeaderBytes);
    }
    file.tracks.clear();
    file.tracks.reserve(trackCount);
    // Chunks of unknown types do not count toward trackCount, so the loop goes on until that many
    // track chunks are read or the bytes run out.
    while (file.tracks.size() < trackCount) {
        if (size - at < kChunkHeaderBytes) {
            fail("byte ", at, ": the file ends after ", file.tracks.size(), " of the ", trackCount,
                 " tracks its header announces");
        }
        const std::uint32_t length = bigEndian(bytes, at + 4, 4);
        const bool isTrack = std::memcmp(bytes.data() + at, "MTrk", 4) == 0;
        // size - at is at least 8 after the check above, so this subtraction cannot wrap.
        if (length > size - at - kChunkHeaderBytes) {
            fail("byte ", at + 4, ": ", isTrack ? "track" : "unknown", " chunk of ", length,
                 " bytes, but only ", size - at - kChunkHeaderBytes, " bytes follow");
        }
        const std::size_t begin = at + kChunkHeaderBytes;
        at = begin + length;
        if (!isTrack) {
            continue; // chunks of unknown types are skipped, as the format asks
        }
        MidiTrack track;
        // The track number in messages is the count of track chunks read so far, starting from 0.
        TrackReader(bytes, begin, begin + length, static_cast<int>(file.tracks.size())).read(track);
        file.tracks.push_back(std::move(track));
    }
}

} // namespace

bool readMidi(std::span<const std::uint8_t> bytes, MidiFile& file, std::string& error) {
    // The file is cleared both before decoding and after a fault, so a false return never leaves a
    // partly read file.
    file = MidiFile{};
    try {
        decode(bytes, file);
    } catch (const ReadFault& fault) {
        error = fault.message;
        file = MidiFile{};
        return false;
    }
    return true;
}

bool loadMidiFile(const std::string& path, MidiFile& file, std::string& error) {
    std::string text;
    // The size bound and any error in reading are left to readBoundedFile, whose message is passed
    // on unchanged.
    if (!readBoundedFile(path, kMaxMidiFileBytes, "MIDI file", text, error)) {
        return false;
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    std::string message;
    if (!readMidi(bytes, file, message)) {
        // Decoding messages gain the path as a prefix, as in "song.mid: byte 0: not a MIDI file
        // ...".
        error = path + ": " + message;
        return false;
    }
    return true;
}

} // namespace tonegraph
