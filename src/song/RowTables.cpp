/*
 * Builds a table of note-ons, note-offs and parameter changes per track and per row from the
 * song's packed streams, so playback can read a row by index. The constructor first turns the
 * per-pattern event counts into where each pattern's events, note records and change records
 * begin. It turns the order lengths into the first row of each position. Then it walks every
 * track's order list and each chosen pattern's events, placing each one at its absolute row.
 * Entries that do not fit are counted in dropped and not stored.
 */
#include "song/RowTables.h"

#include "song/PatternEvents.h"

#include <algorithm>

namespace tonegraph {

RowTables::RowTables(const SongTables& song) : rows(static_cast<int>(song.rowCount())) {
    table.resize(static_cast<std::size_t>(kTrackCount) * static_cast<std::size_t>(tableRows()));

    // Where each pattern's events begin in the event streams.
    std::vector<std::uint32_t> patternStart(static_cast<std::size_t>(song.patternCount) + 1, 0);
    // patternStart is a prefix sum with one extra element: with event counts 3 and 2 it holds 0,
    // 3, 5, and its last element is the total event count.
    std::vector<std::uint32_t> eventCounts(static_cast<std::size_t>(song.patternCount), 0);
    TableCursor counts(song.patternEventCounts);
    for (int p = 0; p < song.patternCount; ++p) {
        eventCounts[p] = counts.u32();
        patternStart[p + 1] = patternStart[p] + eventCounts[p];
    }
    // Where each pattern's note and change records begin: count the kinds of the events before it.
    const std::uint32_t eventTotal = patternStart[song.patternCount];
    // These are indexed by global event number: noteStart[e] counts the notes among events 0..e-1.
    // For events note, change, note, noteStart holds 0, 1, 1, 2 and changeStart holds 0, 0, 1, 1,
    // so a pattern's first note and change records are found without walking earlier patterns.
    std::vector<std::uint32_t> noteStart(eventTotal + 1, 0);
    std::vector<std::uint32_t> changeStart(eventTotal + 1, 0);
    {
        TableCursor deltas(song.rowDeltas);
        for (std::uint32_t e = 0; e < eventTotal; ++e) {
            const bool change = deltas.u16() >= kChangeDelta;
            noteStart[e + 1] = noteStart[e] + (change ? 0 : 1);
            changeStart[e + 1] = changeStart[e] + (change ? 1 : 0);
        }
    }
    // Clamping the byte offset to the stream size keeps subspan in range; a cursor placed at the
    // end simply has nothing left to read.
    auto readAt = [](std::span<const std::uint8_t> stream, std::size_t offset, std::size_t width) {
        TableCursor cursor(stream.subspan(std::min(offset * width, stream.size())));
        return cursor;
    };

    TableCursor orderLengths(song.orderLengths);
    std::vector<int> positionStart(static_cast<std::size_t>(song.positionCount), 0);
    // positionStart[s] sums the lengths of the positions before s, so position s starts on the
    // same row for every track.
    for (int s = 0, row0 = 0; s < song.positionCount; ++s) {
        positionStart[s] = row0;
        row0 += orderLengths.u16();
    }

    // The order list holds each track's positions in one run, so reading one byte per track and
    // position in this loop order follows the stream.
    TableCursor order(song.orderList);
    for (int t = 0; t < kTrackCount; ++t) {
        for (int s = 0; s < song.positionCount; ++s) {
            const int p = order.u8();
            if (p >= song.patternCount) {
                continue; // no such pattern: the position stays silent
            }
            TableCursor deltas = readAt(song.rowDeltas, patternStart[p], 2);
            TableCursor keys = readAt(song.noteKeys, noteStart[patternStart[p]], 1);
            TableCursor velocities = readAt(song.noteVelocities, noteStart[patternStart[p]], 1);
            TableCursor lengths = readAt(song.noteLengths, noteStart[patternStart[p]], 2);
            TableCursor changes = readAt(song.parameterChanges, changeStart[patternStart[p]], kChangeBytes);
            // Rows are not clipped to the position's length, so a pattern longer than its position
            // puts its later events into the next positions' rows. long long keeps the running sum
            // from overflowing before the bound checks.
            long long row = positionStart[s];
            for (std::uint32_t e = 0; e < eventCounts[p]; ++e) {
                const int delta = deltas.u16();
                if (delta >= kChangeDelta) {
                    row += delta - kChangeDelta;
                    // Address and value are read before the drop test so the change cursor stays
                    // in step with the events even when this change is discarded.
                    const std::int32_t address = changes.s32();
                    const float value = changes.f32();
                    if (row >= tableRows() || slot(t, static_cast<int>(row)).changeCount >= kMaxRowEntries) {
                        ++dropped;
                        continue;
                    }
                    TrackRow& entry = slot(t, static_cast<int>(row));
                    entry.changeAddresses[entry.changeCount] = address;
                    entry.changeValues[entry.changeCount] = value;
                    ++entry.changeCount;
                    continue;
                }
                row += delta;
                // Key, velocity and length are read whether or not the note fits, for the same
                // reason. The note-off lands length rows later: a note on row 10 with length 4 is
                // released on row 14.
                const std::int8_t key = keys.s8();
                const std::int8_t velocity = velocities.s8();
                const long long offRow = row + lengths.u16();
                if (row < tableRows() && slot(t, static_cast<int>(row)).noteOnCount < kMaxRowEntries) {
                    TrackRow& entry = slot(t, static_cast<int>(row));
                    entry.noteOns[entry.noteOnCount++] = {key, velocity};
                } else {
                    ++dropped;
                }
                // Note-on and note-off are placed independently, so either can be dropped while
                // the other is kept; lastOffRow only counts note-offs that were stored.
                if (offRow < tableRows() && slot(t, static_cast<int>(offRow)).noteOffCount < kMaxRowEntries) {
                    TrackRow& entry = slot(t, static_cast<int>(offRow));
                    entry.noteOffKeys[entry.noteOffCount++] = key;
                    lastOffRow = std::max(lastOffRow, static_cast<int>(offRow));
                } else {
                    ++dropped;
                }
            }
        }
    }
}

} // namespace tonegraph
