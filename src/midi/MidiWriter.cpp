/*
 * Serialises a MidiFile into Standard MIDI File bytes. writeMidi writes the six-byte header chunk
 * first. For each track it builds the body in a separate buffer, then writes the 'MTrk' chunk
 * header with that buffer's size, then the body. Inside a body, each event is preceded by its tick
 * distance from the previous event as a variable-length number, and putEvent writes the status and
 * data bytes. Every track closes with an end-of-track meta event, pushed out to the track's end
 * tick when that is later than the last event.
 */
#include "midi/MidiWriter.h"

#include <algorithm>

namespace tonegraph {

namespace {

// Writes the low `bytes` bytes of value, most significant first, so 0x1234 with bytes 2 gives 0x12
// 0x34; any higher bytes are cut off by the uint8 cast.
void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A variable-length number: seven bits a byte, most significant first, high bit set on every
// byte but the last. value < 2^28.
void putNumber(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Groups are gathered least significant first and written in reverse, e.g. 200 gives groups
    // 0x48, 0x01 and goes out as 0x81 0x48; zero still writes one byte 0x00 because the do-loop
    // runs once.
    std::uint8_t groups[4];
    int count = 0;
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0 && count < 4);
    for (int i = count - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(groups[i] | (i > 0 ? 0x80 : 0)));
    }
}

void putEvent(std::vector<std::uint8_t>& out, const MidiEvent& event) {
    // Channel is masked to four bits so it cannot spill into the status nibble, and value to seven
    // bits so a data byte never has its high bit set; key is written as stored.
    const auto channel = static_cast<std::uint8_t>(event.channel & 0x0F);
    const auto value = static_cast<std::uint8_t>(event.value & 0x7F);
    switch (event.kind) {
    case MidiEventKind::NoteOff:
        out.insert(out.end(), {static_cast<std::uint8_t>(0x80 | channel), event.key, value});
        break;
    case MidiEventKind::NoteOn:
        out.insert(out.end(), {static_cast<std::uint8_t>(0x90 | channel), event.key, value});
        break;
    case MidiEventKind::KeyPressure:
        out.insert(out.end(), {static_cast<std::uint8_t>(0xA0 | channel), event.key, value});
        break;
    case MidiEventKind::Controller:
        out.insert(out.end(), {static_cast<std::uint8_t>(0xB0 | channel), event.key, value});
        break;
    case MidiEventKind::ProgramChange:
        out.insert(out.end(), {static_cast<std::uint8_t>(0xC0 | channel), event.key});
        break;
    case MidiEventKind::ChannelPressure:
        out.insert(out.end(), {static_cast<std::uint8_t>(0xD0 | channel), value});
        break;
    // The 14-bit bend value goes out low seven bits first, then the high seven, e.g. 8192 gives
    // 0x00 0x40.
    case MidiEventKind::PitchBend:
        out.insert(out.end(), {static_cast<std::uint8_t>(0xE0 | channel), value,
                               static_cast<std::uint8_t>((event.value >> 7) & 0x7F)});
        break;
    case MidiEventKind::Tempo:
        // Set-tempo meta event with three data bytes: the value's low 24 bits, big-endian.
        out.insert(out.end(), {0xFF, 0x51, 0x03});
        putBigEndian(out, event.value & 0xFFFFFF, 3);
        break;
    }
}

} // namespace

std::vector<std::uint8_t> writeMidi(const MidiFile& file) {
    // Header chunk length 6 covers format, track count and division, two bytes each.
    std::vector<std::uint8_t> out = {'M', 'T', 'h', 'd'};
    putBigEndian(out, 6, 4);
    putBigEndian(out, static_cast<std::uint32_t>(file.format), 2);
    putBigEndian(out, static_cast<std::uint32_t>(file.tracks.size()), 2);
    putBigEndian(out, static_cast<std::uint32_t>(file.timing.ticksPerQuarter), 2);
    for (const MidiTrack& track : file.tracks) {
        // Built apart so its byte count is known when the chunk header is written after it.
        std::vector<std::uint8_t> body;
        if (!track.name.empty()) {
            // The name goes first, as a track-name meta event at delta 0.
            body.insert(body.end(), {0x00, 0xFF, 0x03});
            putNumber(body, static_cast<std::uint32_t>(track.name.size()));
            body.insert(body.end(), track.name.begin(), track.name.end());
        }
        // Deltas count from the previous event's tick, which is why events must come in time
        // order.
        std::uint64_t previous = 0;
        for (const MidiEvent& event : track.events) {
            putNumber(body, static_cast<std::uint32_t>(event.tick - previous));
            previous = event.tick;
            putEvent(body, event);
        }
        // End of track falls at endTick when that is later than the last event, else at delta 0;
        // e.g. last event at 480 and endTick 960 gives delta 480.
        putNumber(body, static_cast<std::uint32_t>(std::max(track.endTick, previous) - previous));
        body.insert(body.end(), {0xFF, 0x2F, 0x00});
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        putBigEndian(out, static_cast<std::uint32_t>(body.size()), 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

} // namespace tonegraph
