// Readable test failures for score events: "track 3 row 64 key 60 velocity 100 length 4".
#pragma once

#include "midi/Score.h"

#include <ostream>

namespace tonegraph {

inline void PrintTo(const ScoreNote& note, std::ostream* out) {
    *out << "track " << note.track << " row " << note.row << " key " << note.key << " velocity "
         << note.velocity << " length " << note.length;
}

inline void PrintTo(const ScoreChange& change, std::ostream* out) {
    *out << "track " << change.track << " row " << change.row << " address " << change.address << " value "
         << change.value;
}

} // namespace tonegraph
