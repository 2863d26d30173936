/*
 * Checks readMidi against hand-built byte sequences and against writeMidi's output. midiBytes
 * assembles a header and a list of chunks, whose lengths can be forged to build malformed files.
 * Each test then compares the parsed format, timing, tracks and events, or the single error
 * message with its byte offset.
 */
#include "midi/MidiReader.h"
#include "midi/MidiWriter.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tonegraph {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file of one header (format, track count, division) and the given chunks, each given as its
// type and body; the chunk lengths are the bodies' own unless a length is given.
struct Chunk {
    std::string type;
    Bytes body;
    // A negative length means the body's own size. Any other value is written as given, so a chunk
    // can claim more bytes than it holds.
    long long length = -1;
};

// The value is written big-endian, with the most significant byte first, as MIDI lengths require.
void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// The header length is always 6. Format, track count and division are each written as 16-bit
// big-endian values, so a division with its top bit set gives SMPTE timing.
Bytes midiBytes(int format, int tracks, int division, const std::vector<Chunk>& chunks) {
    Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    for (int value : {format, tracks, division}) {
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    }
    for (const Chunk& chunk : chunks) {
        out.insert(out.end(), chunk.type.begin(), chunk.type.end());
        put32(out, static_cast<std::uint32_t>(chunk.length >= 0 ? chunk.length : chunk.body.size()));
        out.insert(out.end(), chunk.body.begin(), chunk.body.end());
    }
    return out;
}

TEST(MidiReader, ReadsRunningStatusAndSkipsSystemExclusiveMetaEventsAndUnknownChunks) {
    const Bytes track = {
        0x00, 0xFF, 0x03, 0x04, 'l',  'e',  'a',  'd', // track name
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,      // tempo 500000
        0x00, 0x91, 60,   100,                         // note-on, channel 2
        0x60, 64,   90,                                // running status: another note-on
        0x00, 0xF0, 0x03, 0x7E, 0x09, 0xF7,            // system exclusive, 3 bytes
        0x81, 0x00, 0xFF, 0x01, 0x02, 'h',  'i',       // text meta event, after 128 ticks
        0x10, 0x91, 60,   0,                           // note-on of velocity 0: a note-off
        0x00, 0x81, 64,   30,                          // note-off
        0x00, 0xB1, 1,    127,                         // controller
        0x00, 0xE1, 0x00, 0x40,                        // pitch bend at rest
        0x83, 0x60, 0xFF, 0x2F, 0x00,                  // end of track after 480 ticks
        0x00, 0x91, 70,   70,                          // after the end: not read
    };
    MidiFile file;
    std::string error;
    // The chunk of unknown type before MTrk must be skipped without error.
    ASSERT_TRUE(readMidi(midiBytes(1, 1, 96, {{"XFIH", {1, 2, 3}}, {"MTrk", track}}), file, error)) << error;
    EXPECT_EQ(file.format, 1);
    EXPECT_EQ(file.timing.ticksPerQuarter, 96);
    ASSERT_EQ(file.tracks.size(), 1u);
    EXPECT_EQ(file.tracks[0].name, "lead");
    // Status 0x91 gives channel index 1. The note-on with velocity 0 becomes a NoteOff with
    // velocity 0, and pitch bend 0x00 0x40 gives (0x40 << 7) = 8192. The name, text, system
    // exclusive and end-of-track events produce no entries.
    const std::vector<MidiEvent> expected = {
        {0, MidiEventKind::Tempo, 0, 0, 500000},     {0, MidiEventKind::NoteOn, 1, 60, 100},
        {96, MidiEventKind::NoteOn, 1, 64, 90},      {240, MidiEventKind::NoteOff, 1, 60, 0},
        {240, MidiEventKind::NoteOff, 1, 64, 30},    {240, MidiEventKind::Controller, 1, 1, 127},
        {240, MidiEventKind::PitchBend, 1, 0, 8192},
    };
    EXPECT_EQ(file.tracks[0].events, expected);
    // The end tick adds up to 96 + 128 + 16 + 480 = 720, and the note after the end-of-track event
    // is not read.
    EXPECT_EQ(file.tracks[0].endTick, 720u);
}

TEST(MidiReader, ReadsSmpteTiming) {
    MidiFile file;
    std::string error;
    // -25 frames a second, 40 ticks a frame.
    ASSERT_TRUE(readMidi(midiBytes(0, 1, 0xE728, {{"MTrk", {0x00, 0xFF, 0x2F, 0x00}}}), file, error))
        << error;
    // The high byte 0xE7 is -25 as a signed byte and the low byte 0x28 is 40, so each tick lasts 1
    // / (25 × 40) = 0.001 seconds.
    EXPECT_TRUE(file.timing.smpte());
    EXPECT_EQ(file.timing.framesPerSecond, 25);
    EXPECT_EQ(file.timing.ticksPerFrame, 40);
    EXPECT_DOUBLE_EQ(file.timing.secondsPerTick(), 0.001);
}

// Each malformed file gives one message naming the fault and the byte where it lies.
TEST(MidiReader, RefusesMalformedFilesWithOneMessageNamingThePlace) {
    const Bytes endOfTrack = {0x00, 0xFF, 0x2F, 0x00};
    // Ten bytes stop short of the 14-byte header.
    Bytes truncatedHeader = midiBytes(1, 1, 96, {});
    truncatedHeader.resize(10);
    // Offsets count from the start of the file: the header takes bytes 0–13, a chunk header 14–21,
    // and track data starts at byte 22.
    struct Case {
        const char* what;
        Bytes bytes;
        const char* message;
    };
    const Case cases[] = {
        {"empty", {}, "byte 0: 0 bytes are too few"},
        {"truncated header", truncatedHeader, "byte 0: 10 bytes are too few"},
        {"not MIDI", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 1, 0, 1, 0, 96}, "byte 0: not a MIDI file"},
        {"division 0", midiBytes(1, 1, 0, {{"MTrk", endOfTrack}}), "byte 12: division 0"},
        {"SMPTE 0 ticks a frame", midiBytes(1, 1, 0xE700, {{"MTrk", endOfTrack}}),
         "byte 13: SMPTE division of 0"},
        {"SMPTE 23 frames", midiBytes(1, 1, 0xE928, {{"MTrk", endOfTrack}}), "23 frames per second"},
        {"format 2", midiBytes(2, 1, 96, {{"MTrk", endOfTrack}}), "byte 8: format 2"},
        {"format 0, two tracks", midiBytes(0, 2, 96, {{"MTrk", endOfTrack}, {"MTrk", endOfTrack}}),
         "byte 10: a format 0 file has one track"},
        {"huge track count", midiBytes(1, 65535, 96, {{"MTrk", endOfTrack}}),
         "byte 10: the header announces 65535 tracks, but the 12 bytes after it hold at most 1"},
        {"fewer tracks than announced", midiBytes(1, 2, 96, {{"MTrk", endOfTrack}, {"MTr", {}}}),
         "byte 26: the file ends after 1 of the 2 tracks"},
        {"chunk length past the end", midiBytes(1, 1, 96, {{"MTrk", endOfTrack, 5000}}),
         "byte 18: track chunk of 5000 bytes, but only 4 bytes follow"},
        {"header length past the end", Bytes{'M', 'T', 'h', 'd', 0, 0, 1, 0, 0, 1, 0, 1, 0, 96},
         "byte 4: header chunk of 256 bytes, but only 6 bytes follow"},
        {"number of five bytes", midiBytes(1, 1, 96, {{"MTrk", {0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 1}}}),
         "track 0, byte 22: delta time is a variable-length number longer than 4 bytes"},
        {"track ends inside a number", midiBytes(1, 1, 96, {{"MTrk", {0x81}}}),
         "track 0, byte 23: the track chunk ends inside a delta time"},
        {"running status without status", midiBytes(1, 1, 96, {{"MTrk", {0x00, 60, 100}}}),
         "track 0, byte 23: data byte 0x3C with no status byte before it"},
        {"meta event past the chunk", midiBytes(1, 1, 96, {{"MTrk", {0x00, 0xFF, 0x01, 0x7F, 'a'}}}),
         "track 0, byte 26: meta event of 127 bytes, but the track chunk has 1 bytes left"},
        {"sysex past the chunk", midiBytes(1, 1, 96, {{"MTrk", {0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0x7F}}}),
         "system exclusive event of 33554431 bytes"},
        {"channel message cut short", midiBytes(1, 1, 96, {{"MTrk", {0x00, 0x90, 60}}}),
         "track 0, byte 25: the track chunk ends inside a channel message"},
        {"status byte for data", midiBytes(1, 1, 96, {{"MTrk", {0x00, 0x90, 60, 0x80, 0x00}}}),
         "track 0, byte 25: status byte 0x80 where a channel message needs a data byte"},
        {"live system message", midiBytes(1, 1, 96, {{"MTrk", {0x00, 0xF8}}}),
         "track 0, byte 23: status byte 0xF8"},
    };
    // Each failure must give a single line naming the fault, and must leave no tracks behind.
    for (const Case& c : cases) {
        MidiFile file;
        std::string error;
        EXPECT_FALSE(readMidi(c.bytes, file, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
        EXPECT_TRUE(file.tracks.empty()) << c.what;
    }
}

// Tick 300000 needs a three-byte delta, 16383 is the largest pitch bend value, and the end tick
// lies past the last event. The empty second track must survive the round trip as well.
TEST(MidiReader, ReadsBackWhatTheWriterWrote) {
    MidiFile written;
    written.format = 1;
    written.timing.ticksPerQuarter = 480;
    MidiTrack track;
    track.name = "bass";
    track.events = {
        {0, MidiEventKind::Tempo, 0, 0, 260870},         {0, MidiEventKind::NoteOn, 3, 40, 1},
        {200, MidiEventKind::Controller, 3, 74, 127},    {200, MidiEventKind::ProgramChange, 3, 5, 0},
        {300000, MidiEventKind::NoteOff, 3, 40, 64},     {300000, MidiEventKind::PitchBend, 3, 0, 16383},
        {300001, MidiEventKind::KeyPressure, 3, 40, 12}, {300002, MidiEventKind::ChannelPressure, 3, 0, 99},
    };
    track.endTick = 400000;
    written.tracks = {track, MidiTrack{}};
    MidiFile read;
    std::string error;
    // The bytes from writeMidi are read straight back, so every field compared below has passed
    // through both the writer and the reader.
    ASSERT_TRUE(readMidi(writeMidi(written), read, error)) << error;
    EXPECT_EQ(read.format, 1);
    EXPECT_EQ(read.timing.ticksPerQuarter, 480);
    ASSERT_EQ(read.tracks.size(), 2u);
    EXPECT_EQ(read.tracks[0].name, "bass");
    EXPECT_EQ(read.tracks[0].events, track.events);
    EXPECT_EQ(read.tracks[0].endTick, 400000u);
    EXPECT_TRUE(read.tracks[1].events.empty());
}

} // namespace
} // namespace tonegraph
