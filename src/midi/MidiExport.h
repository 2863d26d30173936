// Writes a song's score as a MIDI file: format 1 with a tempo track, then one named track per
// song track on its own channel (the default channel map read backwards), its notes with their
// velocities and lengths, and its parameter changes as controllers where a controller map names
// their address.
#pragma once

#include "midi/ChannelMap.h"
#include "midi/ControllerMap.h"
#include "midi/MidiFile.h"
#include "midi/Score.h"

#include <string>
#include <vector>

namespace tonegraph {

// Ticks per quarter note of the files written: 24 ticks a row.
inline constexpr int kExportTicksPerQuarter = 96;

// The MIDI file of score. names: the tracks' names (an empty one is written as "track N").
// controllers: parameter changes of these addresses become those controllers, their values
// scaled from the range of the parameter (song: where the declared ranges are read; null for a
// song without a file, whose routes then need their range given). report receives a line for
// what does not come across as the song has it.
MidiFile exportMidi(const Score& score, const TrackNames& names,
                    const std::vector<ControllerRoute>& controllers, const SongDocument* song,
                    std::vector<std::string>& report);

} // namespace tonegraph
