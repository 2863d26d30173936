// Writes Standard MIDI Files: the header chunk, then one track chunk per track with its name (a
// track name meta event), its events in time order and the end-of-track meta event.
#pragma once

#include "midi/MidiFile.h"

#include <cstdint>
#include <vector>

namespace tonegraph {

// The bytes of file. Each track's events must be in time order; every message is written with its
// status byte (no running status). Timing must count ticks per quarter note (1..32767).
std::vector<std::uint8_t> writeMidi(const MidiFile& file);

} // namespace tonegraph
