/*
 * Decodes the pattern tables by walking several table cursors in step. Each pattern's count says
 * how many row deltas it takes, and each delta decides which tables the event draws its fields
 * from. tracksWithNotes reads only the counts and deltas, then the order list track by track.
 */
#include "song/PatternEvents.h"

namespace tonegraph {

std::vector<std::vector<PatternEvent>> readPatterns(const SongTables& song) {
    std::vector<std::vector<PatternEvent>> patterns(static_cast<std::size_t>(song.patternCount));
    TableCursor counts(song.patternEventCounts);
    TableCursor deltas(song.rowDeltas);
    TableCursor keys(song.noteKeys);
    TableCursor velocities(song.noteVelocities);
    TableCursor lengths(song.noteLengths);
    TableCursor changes(song.parameterChanges);
    for (auto& pattern : patterns) {
        const std::uint32_t count = counts.u32();
        pattern.reserve(count);
        // Rows restart at zero in every pattern, and deltas add up from there. For example, deltas
        // 3 and then 260 give a note at row 3 and a change at row 7.
        long long row = 0;
        for (std::uint32_t e = 0; e < count; ++e) {
            const int delta = deltas.u16();
            PatternEvent event;
            event.change = delta >= kChangeDelta;
            row += event.change ? delta - kChangeDelta : delta;
            event.row = row;
            if (event.change) {
                // A change takes its address and then its value from the one changes table, so
                // this read order must match the table's layout.
                event.address = changes.s32();
                event.value = changes.f32();
            } else {
                event.key = keys.s8();
                event.velocity = velocities.s8();
                event.length = lengths.u16();
            }
            pattern.push_back(event);
        }
    }
    return patterns;
}

std::array<bool, kTrackCount> tracksWithNotes(const SongTables& song) {
    std::vector<bool> patternHasNote(static_cast<std::size_t>(song.patternCount), false);
    TableCursor counts(song.patternEventCounts);
    TableCursor deltas(song.rowDeltas);
    for (int p = 0; p < song.patternCount; ++p) {
        const std::uint32_t count = counts.u32();
        for (std::uint32_t e = 0; e < count; ++e) {
            // Every delta is read, even after a pattern is already marked, so that the cursor
            // stays aligned with the next pattern's events.
            if (deltas.u16() < kChangeDelta) {
                patternHasNote[static_cast<std::size_t>(p)] = true;
            }
        }
    }
    std::array<bool, kTrackCount> hasNotes{};
    TableCursor order(song.orderList);
    for (int t = 0; t < kTrackCount; ++t) {
        for (int s = 0; s < song.positionCount; ++s) {
            const int p = order.u8();
            // A pattern number at or beyond patternCount is skipped instead of indexing past
            // patternHasNote.
            if (p < song.patternCount && patternHasNote[static_cast<std::size_t>(p)]) {
                hasNotes[static_cast<std::size_t>(t)] = true;
            }
        }
    }
    return hasNotes;
}

} // namespace tonegraph
