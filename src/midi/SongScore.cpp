/*
 * Expands a checked song's tables into a Score. It copies tempo and row count, decodes every
 * pattern once and sums each order position's start row from the order lengths. It then walks each
 * track's order list, placing every event of the pattern named there at the position's start plus
 * its row in the pattern.
 */
#include "midi/SongScore.h"

#include "song/PatternEvents.h"

namespace tonegraph {

Score scoreOfSong(const SongTables& song) {
    Score score;
    score.tempo = song.songTempo;
    score.rows = static_cast<int>(song.rowCount());

    const std::vector<std::vector<PatternEvent>> patterns = readPatterns(song);

    TableCursor orderLengths(song.orderLengths);
    std::vector<int> positionStart(static_cast<std::size_t>(song.positionCount));
    // Running sum: order lengths 64, 64, 32 give starts 0, 64, 128.
    for (int s = 0, row = 0; s < song.positionCount; ++s) {
        positionStart[static_cast<std::size_t>(s)] = row;
        row += orderLengths.u16();
    }
    // One cursor reads the whole list: positionCount one-byte pattern numbers for track 0, then
    // for track 1, and so on.
    TableCursor order(song.orderList);
    for (int t = 0; t < kTrackCount; ++t) {
        for (int s = 0; s < song.positionCount; ++s) {
            const int start = positionStart[static_cast<std::size_t>(s)];
            for (const PatternEvent& event : patterns[order.u8()]) {
                if (event.change) {
                    score.changes.push_back(
                        {t, start + static_cast<int>(event.row), event.address, event.value});
                } else {
                    score.notes.push_back(
                        {t, start + static_cast<int>(event.row), event.key, event.velocity, event.length});
                }
            }
        }
    }
    return score;
}

} // namespace tonegraph
