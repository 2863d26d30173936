// A Standard MIDI File as the MIDI tools see it: its timing, and per track its name and the
// events that matter to a score (notes, controllers, pitch bend, program changes, tempo), each at
// its absolute time in ticks. System exclusive data and the other meta events are not kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tonegraph {

enum class MidiEventKind : std::uint8_t {
    NoteOff,       // key, velocity (a note-on of velocity 0 is read as a note-off)
    NoteOn,        // key, velocity 1..127
    KeyPressure,   // key, value
    Controller,    // controller number in key, value
    ProgramChange, // program in key
    ChannelPressure,
    PitchBend, // value 0..16383, 8192 at rest
    Tempo,     // microseconds per quarter note in value (a meta event: channel 0)
};

struct MidiEvent {
    std::uint64_t tick = 0; // from the start of the track
    MidiEventKind kind = MidiEventKind::NoteOn;
    std::uint8_t channel = 0; // 0..15 (shown to people as 1..16)
    std::uint8_t key = 0;     // note number, controller number or program, 0..127
    std::uint32_t value = 0;  // velocity, controller value, pressure, bend or tempo

    friend bool operator==(const MidiEvent&, const MidiEvent&) = default;
};

struct MidiTrack {
    std::string name; // the first track name meta event, if any
    std::vector<MidiEvent> events;
    // Where the track ends: its end-of-track event (when reading, the last event if it has none).
    std::uint64_t endTick = 0;
};

// The timing of the ticks: either ticks per quarter note, or SMPTE frames per second (24, 25,
// 29 for 29.97 drop-frame, 30) times ticks per frame.
struct MidiTiming {
    int ticksPerQuarter = 0; // 1..32767; 0 when the file counts SMPTE frames
    int framesPerSecond = 0; // 24, 25, 29 or 30 for SMPTE timing
    int ticksPerFrame = 0;   // 1..255 for SMPTE timing

    bool smpte() const noexcept { return ticksPerQuarter == 0; }
    // Seconds per tick for SMPTE timing (29 frames stand for 29.97 per second).
    double secondsPerTick() const noexcept {
        const double fps = framesPerSecond == 29 ? 30000.0 / 1001.0 : framesPerSecond;
        return 1.0 / (fps * ticksPerFrame);
    }
};

struct MidiFile {
    int format = 1; // 0: one track; 1: tracks played together
    MidiTiming timing;
    std::vector<MidiTrack> tracks;
};

} // namespace tonegraph
