// The song compiled into the program (generated at build time from the song file in songs/).
#pragma once

#include "song/SongTables.h"

namespace tonegraph {

SongTables embeddedSong() noexcept;

} // namespace tonegraph
