// Cuts a score into patterns and order lists: the rows are divided into order positions of equal
// length (the last one takes the rest), each track's events in each position become one pattern,
// and identical patterns are stored once, so a part that repeats costs one pattern. Pattern 0 is
// the empty one.
#pragma once

#include "midi/Score.h"
#include "song/SongTables.h"

#include <array>
#include <string>
#include <vector>

namespace tonegraph {

// Pattern numbers are one byte in the order lists.
inline constexpr int kMaxPatterns = 256;

struct PatternEvent {
    int delta = 0; // rows after the previous event of the pattern (the first: after its start)
    bool change = false;
    int key = 0, velocity = 0, length = 0; // a note
    std::int32_t address = 0;              // a parameter change
    float value = 0.0f;

    friend bool operator==(const PatternEvent&, const PatternEvent&) = default;
    friend auto operator<=>(const PatternEvent&, const PatternEvent&) = default;
};

struct Arrangement {
    int positionRows = 0; // rows of every order position but perhaps the last
    std::vector<int> orderLengths;
    std::array<std::vector<int>, kTrackCount> orders; // pattern of each track at each position
    std::vector<std::vector<PatternEvent>> patterns;
};

// Arranges score (score.rows from 1 to 3520, every event's row below it) in order positions of
// 64 rows, or of 128 or 256 where that is what it takes to stay within kMaxPatterns patterns. On
// failure returns false and a message.
bool arrangeScore(const Score& score, Arrangement& arrangement, std::string& error);

} // namespace tonegraph
