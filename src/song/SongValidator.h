// Checks a song against everything the program itself takes for granted: that the tables agree
// with their counts, that every build entry, connection and route names something that exists
// and fits, that every parameter value lies in the range its module declares, and that the
// arrangement stays within the row tables. A song that passes plays without a fault.
#pragma once

#include "song/SongTables.h"

#include <string>

namespace tonegraph {

inline constexpr int kMaxSongRows = 3520;

// An empty string when the song is sound; otherwise one message naming the place and the
// fault, e.g. "track 3, voice audio slot 17: connection from empty slot 12".
std::string validateSong(const SongTables& song);

} // namespace tonegraph
