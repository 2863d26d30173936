// Lays out a song's patterns along its order lists: the score as the sequencer plays it.
#pragma once

#include "midi/Score.h"
#include "song/SongTables.h"

namespace tonegraph {

// The notes and parameter changes of a song that passes the song check, each at its row.
Score scoreOfSong(const SongTables& song);

} // namespace tonegraph
