// Reads Standard MIDI Files (format 0 and 1, ticks per quarter note or SMPTE timing, running
// status, meta and system exclusive events). Every length in the file is checked against the
// bytes that are there before anything is read or allocated by it, so a truncated, malformed or
// hostile file gives one message naming the fault and its byte offset, never a crash, a hang or
// memory out of proportion to the file.
#pragma once

#include "midi/MidiFile.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tonegraph {

// The largest MIDI file read: a long piece is a few hundred KB.
inline constexpr std::size_t kMaxMidiFileBytes = 16 * 1024 * 1024;

// Decodes the bytes of a MIDI file. On failure returns false and one message that names the
// place, e.g. "byte 22: track chunk of 5000 bytes, but only 18 bytes follow".
bool readMidi(std::span<const std::uint8_t> bytes, MidiFile& file, std::string& error);

// Reads a MIDI file from disk: a regular file of at most kMaxMidiFileBytes. On failure returns
// false and one message that starts with the file's name.
bool loadMidiFile(const std::string& path, MidiFile& file, std::string& error);

} // namespace tonegraph
