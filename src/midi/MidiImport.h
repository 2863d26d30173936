// Turns a MIDI file into a score for a song's instruments: notes on mapped channels become notes
// of their tracks at rows (four a beat, quantised to the nearest row) with their velocities and
// lengths, mapped controllers become parameter changes, and the file's first tempo becomes the
// song's. Whatever the song cannot hold as the file has it (tempo changes, pitch bend, notes that
// do not fit the format's limits, more notes at once than an instrument's voices) is reported
// one line per kind of loss.
#pragma once

#include "midi/ChannelMap.h"
#include "midi/ControllerMap.h"
#include "midi/MidiFile.h"
#include "midi/Score.h"
#include "midi/SongDocument.h"

#include <string>
#include <vector>

namespace tonegraph {

struct ImportOptions {
    ChannelTracks channels{};                 // the song track of each channel, or kNoTrack
    std::vector<ControllerRoute> controllers; // controllers carried as parameter changes
};

// The score of midi for the instruments of song. report receives one line for each thing that
// did not come across as it is in the file. False and a message when the file cannot become a
// song (a tempo outside the song's range, notes beyond the longest song).
bool importMidi(const MidiFile& midi, const SongDocument& song, const ImportOptions& options, Score& score,
                std::vector<std::string>& report, std::string& error);

// The tempo in beats per minute of a tempo event (microseconds per quarter note), with the
// fewest decimals that give the same microseconds back: 260870 is 230, not 229.9992.
double tempoOfMicroseconds(std::uint32_t microseconds);

} // namespace tonegraph
