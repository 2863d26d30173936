/*
 * Turns a Score into an Arrangement of patterns and order lists. eventsByTrack first turns notes
 * and parameter changes into per-track lists sorted by row. arrange then splits the rows into
 * order positions and slices each track's list into one pattern per position, with each event's
 * row stored as a delta. A map gives identical slices the same pattern number. arrangeScore
 * retries arrange with each length in kPositionRows until the number of distinct patterns fits
 * kMaxPatterns.
 */
#include "midi/ScoreArranger.h"

#include <algorithm>
#include <map>

namespace tonegraph {

namespace {

// Position lengths tried in turn: 64 rows (16 beats) reads best; longer positions need fewer
// patterns. 256 rows keep every delta within a pattern below 256, as the format needs.
constexpr int kPositionRows[] = {64, 128, 256};

// One track's events as pattern events at absolute rows, in play order (at one row the parameter
// changes come first, as the sequencer posts them first).
struct Timed {
    int row;
    PatternEvent event;
};

// Changes are pushed before notes and the sort is stable, so at one row of a track the changes
// come first in score order, then the notes in score order.
std::array<std::vector<Timed>, kTrackCount> eventsByTrack(const Score& score) {
    std::array<std::vector<Timed>, kTrackCount> tracks;
    for (const ScoreChange& change : score.changes) {
        PatternEvent event;
        event.change = true;
        event.address = change.address;
        event.value = change.value;
        // The track index is used as is: every event's track must be below kTrackCount.
        tracks[static_cast<std::size_t>(change.track)].push_back({change.row, event});
    }
    for (const ScoreNote& note : score.notes) {
        PatternEvent event;
        event.key = note.key;
        event.velocity = note.velocity;
        event.length = note.length;
        tracks[static_cast<std::size_t>(note.track)].push_back({note.row, event});
    }
    for (auto& events : tracks) {
        std::stable_sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) {
            return a.row != b.row ? a.row < b.row : a.event.change && !b.event.change;
        });
    }
    return tracks;
}

void arrange(const std::array<std::vector<Timed>, kTrackCount>& tracks, int rows, int positionRows,
             Arrangement& arrangement) {
    // Reset so that a retry with a longer position length starts empty.
    arrangement = Arrangement{};
    arrangement.positionRows = positionRows;
    // Ceiling division: 200 rows in positions of 64 gives 4 positions, and the loop below gives
    // them 64, 64, 64 and 8 rows.
    const int positions = (rows + positionRows - 1) / positionRows;
    for (int s = 0; s < positions; ++s) {
        arrangement.orderLengths.push_back(std::min(positionRows, rows - s * positionRows));
    }
    arrangement.patterns.emplace_back(); // pattern 0: silence
    // Seeded with the empty slice as pattern 0, so a position where a track is silent reuses it.
    std::map<std::vector<PatternEvent>, int> known = {{{}, 0}};
    for (int t = 0; t < kTrackCount; ++t) {
        const auto& events = tracks[static_cast<std::size_t>(t)];
        // next carries over between positions: since events are sorted by row, each position takes
        // the events before its end and the next position resumes there.
        auto next = events.begin();
        for (int s = 0; s < positions; ++s) {
            const int start = s * positionRows;
            const int end = start + arrangement.orderLengths[static_cast<std::size_t>(s)];
            std::vector<PatternEvent> pattern;
            // The first event's delta counts from the position start, each later one from the
            // previous event; events sharing a row get delta 0.
            int previous = start;
            for (; next != events.end() && next->row < end; ++next) {
                PatternEvent event = next->event;
                event.delta = next->row - previous;
                previous = next->row;
                pattern.push_back(event);
            }
            // A new slice gets number known.size(), which equals its index in patterns because
            // both grow together; e.g. the first non-empty slice becomes 1.
            const auto [found, added] = known.try_emplace(pattern, static_cast<int>(known.size()));
            if (added) {
                arrangement.patterns.push_back(pattern);
            }
            arrangement.orders[static_cast<std::size_t>(t)].push_back(found->second);
        }
    }
}

} // namespace

bool arrangeScore(const Score& score, Arrangement& arrangement, std::string& error) {
    const auto tracks = eventsByTrack(score);
    // The shortest position length that fits wins; after the last try arrangement holds the
    // 256-row attempt, whose pattern count the message reports.
    for (int positionRows : kPositionRows) {
        arrange(tracks, score.rows, positionRows, arrangement);
        // At most 256, since pattern numbers 0..255 fit the one-byte order lists.
        if (arrangement.patterns.size() <= static_cast<std::size_t>(kMaxPatterns)) {
            return true;
        }
    }
    error = "the score needs " + std::to_string(arrangement.patterns.size()) +
            " different patterns even in " + "order positions of " +
            std::to_string(kPositionRows[std::size(kPositionRows) - 1]) + " rows; a song holds at most " +
            std::to_string(kMaxPatterns);
    return false;
}

} // namespace tonegraph
