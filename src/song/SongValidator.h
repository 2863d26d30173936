// Checks a song against everything the program itself takes for granted: that the tables agree
// with their counts, that every build entry, connection and route names something that exists
// and fits, that every parameter value lies in the range its module declares, and that the
// arrangement stays within the row tables. A song that passes plays without a fault.
#pragma once

#include "song/SongTables.h"

#include <string>

namespace tonegraph {

// The longest song: at most 3520 rows at no less than 20 beats per minute (4 rows a beat) lasts at
// most 44 minutes, and its tails after the last row at most a minute more (the synthesizer stops
// there), so every render fits a WAV file's 4 GiB many times over.
inline constexpr int kMaxSongRows = 3520;
inline constexpr float kMinTempo = 20.0f;

// An empty string when the song is sound; otherwise one message naming the place and the
// fault, e.g. "track 3, voice audio slot 17: connection from empty slot 12".
std::string validateSong(const SongTables& song);

} // namespace tonegraph
