// The score expanded row by row: for every track and row, the note-ons, note-offs and parameter
// changes that the sequencer posts when the row begins.
#pragma once

#include "song/SongTables.h"

#include <cstdint>
#include <vector>

namespace tonegraph {

struct NoteOnEntry {
    std::int8_t key;
    std::int8_t velocity;
};

struct TrackRow {
    std::int32_t noteOnCount = 0;
    NoteOnEntry noteOns[kMaxRowEntries] = {};
    std::int32_t noteOffCount = 0;
    std::int8_t noteOffKeys[kMaxRowEntries] = {};
    std::int32_t changeCount = 0;
    std::int32_t changeAddresses[kMaxRowEntries] = {};
    float changeValues[kMaxRowEntries] = {};
};

class RowTables {
public:
    // Expands the patterns of every track along its order list. Rows cover twice the song's
    // length, so notes that end after the last row still find their note-off.
    explicit RowTables(const SongTables& song);

    int rowCount() const noexcept { return rows; }      // rows that carry the song
    int tableRows() const noexcept { return rows * 2; } // rows that can hold note-offs
    // The entries of a track's row; row in 0 .. tableRows() - 1.
    const TrackRow& at(int track, int row) const noexcept {
        return table[static_cast<std::size_t>(track) * static_cast<std::size_t>(tableRows()) +
                     static_cast<std::size_t>(row)];
    }
    // The last row of any track that holds a note-off (-1 when none).
    int lastNoteOffRow() const noexcept { return lastOffRow; }
    // Entries that did not fit their row or fell outside the table (a well-formed song has none).
    int droppedEntries() const noexcept { return dropped; }

private:
    TrackRow& slot(int track, int row) noexcept {
        return table[static_cast<std::size_t>(track) * static_cast<std::size_t>(tableRows()) +
                     static_cast<std::size_t>(row)];
    }

    int rows = 0;
    std::vector<TrackRow> table;
    int lastOffRow = -1;
    int dropped = 0;
};

} // namespace tonegraph
