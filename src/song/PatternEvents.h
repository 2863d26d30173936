// The events of a song's patterns as its tables hold them: notes and parameter changes in one
// stream of row deltas, the notes' and the changes' fields in tables of their own.
#pragma once

#include "song/SongTables.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tonegraph {

// Row deltas from this value on mark a parameter change (its delta is the value less this);
// below it, a note.
inline constexpr int kChangeDelta = 256;

// One event of a pattern, at its row from the pattern's start.
struct PatternEvent {
    long long row = 0;
    bool change = false;
    int key = 0; // a note's key, velocity and length in rows (signed bytes as stored)
    int velocity = 0;
    int length = 0;
    std::int32_t address = 0; // a change's parameter address and value
    float value = 0.0f;
};

// Every pattern's events, in order. The tables must hold as many entries as their counts call for
// (the song check makes sure of that before it reads them).
std::vector<std::vector<PatternEvent>> readPatterns(const SongTables& song);

// For each track, whether some order position of it plays a pattern that holds a note. The song
// must have passed the song check (or at least its table sizes and pattern numbers).
std::array<bool, kTrackCount> tracksWithNotes(const SongTables& song);

} // namespace tonegraph
