#include "midi/SongScore.h"

namespace tonegraph {

namespace {
// Row deltas of this value and above mark a parameter change; below, a note.
constexpr int kChangeDelta = 256;
} // namespace

Score scoreOfSong(const SongTables& song) {
    Score score;
    score.tempo = song.songTempo;
    score.rows = static_cast<int>(song.rowCount());

    // Each pattern's events, relative to its start.
    struct Event {
        int row;
        bool change;
        int key, velocity, length;
        std::int32_t address;
        float value;
    };
    std::vector<std::vector<Event>> patterns(static_cast<std::size_t>(song.patternCount));
    TableCursor counts(song.patternEventCounts);
    TableCursor deltas(song.rowDeltas);
    TableCursor keys(song.noteKeys);
    TableCursor velocities(song.noteVelocities);
    TableCursor lengths(song.noteLengths);
    TableCursor changes(song.parameterChanges);
    for (auto& pattern : patterns) {
        const std::uint32_t count = counts.u32();
        int row = 0;
        for (std::uint32_t e = 0; e < count; ++e) {
            const int delta = deltas.u16();
            Event event{};
            event.change = delta >= kChangeDelta;
            row += event.change ? delta - kChangeDelta : delta;
            event.row = row;
            if (event.change) {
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

    TableCursor orderLengths(song.orderLengths);
    std::vector<int> positionStart(static_cast<std::size_t>(song.positionCount));
    for (int s = 0, row = 0; s < song.positionCount; ++s) {
        positionStart[static_cast<std::size_t>(s)] = row;
        row += orderLengths.u16();
    }
    TableCursor order(song.orderList);
    for (int t = 0; t < kTrackCount; ++t) {
        for (int s = 0; s < song.positionCount; ++s) {
            const int start = positionStart[static_cast<std::size_t>(s)];
            for (const Event& event : patterns[order.u8()]) {
                if (event.change) {
                    score.changes.push_back({t, start + event.row, event.address, event.value});
                } else {
                    score.notes.push_back({t, start + event.row, event.key, event.velocity, event.length});
                }
            }
        }
    }
    return score;
}

} // namespace tonegraph
