/*
 * Builds a Score from a parsed MidiFile for a given song. The earliest tempo event fixes the
 * song's tempo, and a Clock then turns ticks into rows at four a beat. Each track's events are
 * walked once, pairing note-ons with note-offs and turning routed controllers into parameter
 * changes. The collected notes and changes are then sorted and fitted to the song's limits on
 * rows, note starts, note ends and changes per row. Every loss is counted along the way and
 * becomes one report line at the end; tempoOfMicroseconds gives the tempo its shortest readable
 * form.
 */
#include "midi/MidiImport.h"

#include "engine/Instrument.h"
#include "song/SongValidator.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <sstream>
#include <tuple>

namespace tonegraph {

namespace {

// Rows per beat: every conversion below between ticks, rows, beats and milliseconds multiplies or
// divides by this.
constexpr int kRowsPerBeat = 4;
// Changes in the tempo field of the row length: 4 rows a beat, 60 s a minute, as single precision.
constexpr float kRowsPerBeatPerMinute = 0.06666667f;

// Joins any streamable parts into one string with the stream's default formatting, so a double
// such as the tempo prints with six significant digits.
template <typename... Parts> std::string text(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// Formats value in fixed notation with exactly decimals digits after the point, for report figures
// that need a set precision (fractions of a row, milliseconds, seconds).
std::string fixed(double value, int decimals) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << value;
    return out.str();
}

// A time of the file as a row of the song: the nearest row, and how far the time lies from it
// (in rows; negative when before).
struct RowTime {
    long long row = 0;
    double offset = 0.0;
};

// Converts the ticks of one file into rows using its timing and, for SMPTE files only, the tempo
// chosen for the song; it is built once that tempo is known and is shared by notes and
// controllers.
class Clock {
public:
    Clock(const MidiTiming& timing, double tempo) : timing(timing), tempo(tempo) {}

    RowTime at(std::uint64_t tick) const {
        if (!timing.smpte()) {
            // Exact in whole numbers: rows = tick x 4 / ticks per quarter, rounded half up.
            const std::uint64_t quarter = static_cast<std::uint64_t>(timing.ticksPerQuarter);
            const std::uint64_t scaled = tick * kRowsPerBeat;
            // Example at 96 ticks a quarter: tick 30 gives scaled 120, row (240 + 96) / 192 = 1
            // and offset 0.25; tick 36 gives scaled 144, row 2 and offset -0.5, so an exact half
            // rounds up.
            const std::uint64_t row = (2 * scaled + quarter) / (2 * quarter);
            return {static_cast<long long>(row),
                    (static_cast<double>(scaled) - static_cast<double>(row * quarter)) /
                        static_cast<double>(quarter)};
        }
        // SMPTE ticks are seconds: the song's tempo turns them into rows.
        const double exact =
            static_cast<double>(tick) * timing.secondsPerTick() * tempo / 60.0 * kRowsPerBeat;
        // Example at 25 frames of 40 ticks and tempo 120: tick 500 is 0.5 s, one beat, so exact is
        // 4 and the row is 4 with offset 0.
        const double row = std::floor(exact + 0.5);
        return {static_cast<long long>(row), exact - row};
    }

private:
    MidiTiming timing;
    double tempo;
};

// A note-on matched with its end, both in rows; order keeps notes that start on the same row of
// one track in the file's order after sorting.
struct Note {
    std::size_t order; // of its note-on in the file, tracks one after another
    int track;
    long long start;
    long long end;
    double startOffset;
    int key;
    int velocity;
};

// A note-on still waiting for its note-off: its tick, its velocity and its running note-on number.
struct Pending {
    std::uint64_t tick;
    int velocity;
    std::size_t order;
};

// Names a track in report lines as "track 3", or as "track 3 (name)" when the song gives it a
// name.
std::string trackLabel(const SongDocument& song, int track) {
    const std::string name = song.trackName(track);
    return name.empty() ? text("track ", track) : text("track ", track, " (", name, ")");
}

// Counts of things, listed in one line: "7 x 3, 10 x 2".
std::string countList(const std::map<int, int>& counts, const char* prefix) {
    // Entries come in ascending key order: {7: 3, 10: 1} with prefix "controller " gives
    // "controller 7 (3 events), controller 10 (1 event)".
    std::string list;
    for (const auto& [what, count] : counts) {
        list +=
            (list.empty() ? "" : ", ") + text(prefix, what, " (", count, count == 1 ? " event)" : " events)");
    }
    return list;
}

// A tempo is accepted when it is at least kMinTempo and 44100 divided by the rows per second it
// gives, computed in single precision with the same constant, is still at least 256; too fast a
// tempo fails the second test.
bool tempoFits(double tempo) {
    return tempo >= kMinTempo && 44100.0f / (static_cast<float>(tempo) * kRowsPerBeatPerMinute) >= 256.0f;
}

} // namespace

// Tries the exact tempo rounded to 0, 1, up to 6 decimals and returns the first rounding whose
// microseconds come back unchanged. Example: 500001 gives 119.99976; 120, 120.0, 120.00 and
// 120.000 all turn back into 500000, while 119.9998 gives 500000.83, which rounds to 500001, so
// 119.9998 is returned. When no rounding fits, the unrounded quotient is returned. importMidi
// refuses 0 before calling this.
double tempoOfMicroseconds(std::uint32_t microseconds) {
    const double exact = 60e6 / microseconds;
    double scale = 1.0;
    for (int decimals = 0; decimals <= 6; ++decimals, scale *= 10.0) {
        const double candidate = std::round(exact * scale) / scale;
        if (candidate > 0.0 && std::llround(60e6 / candidate) == static_cast<long long>(microseconds)) {
            return candidate;
        }
    }
    return exact;
}

// Steps run in a fixed order: the tempo comes first because the Clock needs it, then notes and
// changes, then the row count, which bounds every later placement; report lines come last so their
// counts are final.
bool importMidi(const MidiFile& midi, const SongDocument& song, const ImportOptions& options, Score& score,
                std::vector<std::string>& report, std::string& error) {
    // Cleared first so nothing from an earlier import survives; a false return may still leave the
    // tempo already set.
    score = Score{};

    // Tempo: the first tempo event of any track; later changes are counted, not followed.
    const MidiEvent* firstTempo = nullptr;
    // Every tempo event with its tick, so that changes can be counted in time order across all
    // tracks.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos;
    std::uint64_t fileEnd = 0;
    for (const MidiTrack& track : midi.tracks) {
        for (const MidiEvent& event : track.events) {
            if (event.kind == MidiEventKind::Tempo) {
                tempos.emplace_back(event.tick, event.value);
                // The strict comparison keeps the first event met when two share the earliest
                // tick, so the lower track wins a tie.
                if (firstTempo == nullptr || event.tick < firstTempo->tick) {
                    firstTempo = &event;
                }
            }
        }
        fileEnd = std::max(fileEnd, track.endTick);
    }
    double tempo = 120.0; // what a MIDI file without a tempo event plays at
    if (firstTempo != nullptr) {
        if (firstTempo->value == 0) {
            error =
                text("the first tempo event (tick ", firstTempo->tick, ") gives a beat of 0 microseconds");
            return false;
        }
        tempo = tempoOfMicroseconds(firstTempo->value);
        // The stable sort keeps the tracks' order among events of one tick; a change counts only
        // where a value differs from the one before it, so repeats of the same tempo are not
        // reported.
        std::stable_sort(tempos.begin(), tempos.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        int changes = 0;
        std::uint32_t current = firstTempo->value;
        for (const auto& [tick, value] : tempos) {
            changes += value != current;
            current = value;
        }
        if (changes > 0) {
            report.push_back(text("tempo: ", changes, " later tempo change", changes == 1 ? "" : "s",
                                  " ignored: the song keeps the first tempo, ", tempo,
                                  " beats per minute, and the notes keep their beats"));
        }
    }
    // Also reached when the file has no tempo event, which checks the default of 120.
    if (!tempoFits(tempo)) {
        error = text("the file's tempo, ", tempo,
                     " beats per minute, is outside what a song plays (20 to 2583.98)");
        return false;
    }
    score.tempo = tempo;
    const Clock clock(midi.timing, tempo);

    // Notes: each note-on ends at the first note-off of its key on its channel and track after it.
    std::vector<Note> notes;
    std::size_t noteOns = 0;
    std::map<int, int> droppedByChannel;
    std::map<int, int> unmappedControllers;
    int unended = 0;
    int pitchBends = 0;
    int otherMessages = 0;
    struct Change {
        int track;
        long long row;
        std::int32_t address;
        float value;
        std::size_t order;
    };
    std::vector<Change> changes;
    std::map<std::pair<int, int>, std::string> refusedRoutes; // (track, controller) -> why
    std::map<std::pair<int, int>, int> refusedCounts;
    int lateChanges = 0;
    for (const MidiTrack& track : midi.tracks) {
        // Note-ons waiting for their note-off are kept per track, so a note-off on another track
        // never ends them. Each queue is first in, first out: with note-ons of one key at ticks 0
        // and 48 and note-offs at 96 and 144, the first note ends at 96 and the second at 144.
        std::map<int, std::deque<Pending>> open; // by channel x 128 + key
        // Records a finished note on the channel's song track, or counts it under channel number
        // 1..16 when no track plays that channel; the start row and its rounding offset come from
        // the note-on's tick.
        auto finish = [&](int channel, int key, const Pending& pending, std::uint64_t endTick) {
            const int songTrack = options.channels[static_cast<std::size_t>(channel)];
            if (songTrack == kNoTrack) {
                ++droppedByChannel[channel + 1];
                return;
            }
            const RowTime start = clock.at(pending.tick);
            notes.push_back({pending.order, songTrack, start.row, clock.at(endTick).row, start.offset, key,
                             pending.velocity});
        };
        for (const MidiEvent& event : track.events) {
            const int channel = event.channel;
            switch (event.kind) {
            case MidiEventKind::NoteOn:
                // noteOns numbers every note-on across all tracks; sorting uses this number to
                // break ties.
                open[channel * 128 + event.key].push_back(
                    {event.tick, static_cast<int>(event.value), noteOns++});
                break;
            case MidiEventKind::NoteOff: {
                // A note-off with no waiting note-on of its key is ignored.
                auto found = open.find(channel * 128 + event.key);
                if (found != open.end() && !found->second.empty()) {
                    finish(channel, event.key, found->second.front(), event.tick);
                    found->second.pop_front();
                }
                break;
            }
            case MidiEventKind::Controller: {
                // The first route for this controller number is used; a controller with no route,
                // or on a channel no track plays, is only counted.
                const auto route =
                    std::find_if(options.controllers.begin(), options.controllers.end(),
                                 [&](const ControllerRoute& r) { return r.controller == event.key; });
                const int songTrack = options.channels[static_cast<std::size_t>(channel)];
                if (route == options.controllers.end() || songTrack == kNoTrack) {
                    ++unmappedControllers[event.key];
                    break;
                }
                float low = 0.0f;
                float high = 0.0f;
                std::string why;
                // When the song gives no range for this track the change is dropped; the last
                // reason seen for each track and controller is kept with a count, for one report
                // line.
                if (!routeRange(song, songTrack, *route, low, high, why)) {
                    refusedRoutes[{songTrack, event.key}] = why;
                    ++refusedCounts[{songTrack, event.key}];
                    break;
                }
                // The change keeps its row unclamped, because rows is not known yet, and takes its
                // index in changes as its file order.
                changes.push_back({songTrack, clock.at(event.tick).row, route->address,
                                   controllerToValue(static_cast<int>(event.value), low, high),
                                   changes.size()});
                break;
            }
            case MidiEventKind::PitchBend:
                ++pitchBends;
                break;
            case MidiEventKind::Tempo:
                break;
            default:
                ++otherMessages;
                break;
            }
        }
        // Notes still held when their track ends last to the end of the file.
        for (const auto& [channelKey, pendings] : open) {
            for (const Pending& pending : pendings) {
                // fileEnd is the latest end over all tracks; the max keeps the end from falling
                // before a note-on that lies after it. The key splits back into channel and key
                // number.
                finish(channelKey / 128, channelKey % 128, pending, std::max(fileEnd, pending.tick));
                ++unended;
            }
        }
    }

    // The song's rows: up to the file's end and every note's end, at most the longest song.
    long long rows = std::max(1LL, clock.at(fileEnd).row);
    // lastStart stays -1 when there are no notes, so a file without notes passes the check below
    // with at least one row.
    long long lastStart = -1;
    for (const Note& note : notes) {
        rows = std::max(rows, note.end);
        lastStart = std::max(lastStart, note.start);
    }
    // Only note starts are refused here; ends past the last row are cut later to within twice the
    // rows.
    if (lastStart >= kMaxSongRows) {
        error =
            text("the notes go on to row ", lastStart, " (beat ", lastStart / kRowsPerBeat + 1,
                 "); a song holds at most ", kMaxSongRows, " rows, ", kMaxSongRows / kRowsPerBeat, " beats, ",
                 fixed(kMaxSongRows / kRowsPerBeat * 60.0 / tempo, 0), " s at ", tempo, " beats per minute");
        return false;
    }
    // Capping can put rows below some note ends; those ends are then caught by the clamp to
    // lastOffRow.
    rows = std::min<long long>(rows, kMaxSongRows);
    score.rows = static_cast<int>(rows);

    // Into the score, track by track in time order (notes of one time in the file's order).
    std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
        return a.track != b.track   ? a.track < b.track
               : a.start != b.start ? a.start < b.start
                                    : a.order < b.order;
    });
    int moved = 0;
    double largestMove = 0.0;
    int clamped = 0;
    std::map<int, int> crowdedOns;
    int movedOffs = 0;
    // Example: with 100 rows, note ends may reach row 199.
    const long long lastOffRow = 2 * rows - 1; // note-offs may fall after the last row, up to here
    // Note-ons and note-offs per track and row.
    std::vector<int> onCounts(static_cast<std::size_t>(kTrackCount * rows), 0);
    std::vector<int> offCounts(static_cast<std::size_t>(kTrackCount * 2 * rows), 0);
    auto onsPerRow = [&](int track, long long row) -> int& {
        return onCounts[static_cast<std::size_t>(track * rows + row)];
    };
    auto offsPerRow = [&](int track, long long row) -> int& {
        return offCounts[static_cast<std::size_t>(track * 2 * rows + row)];
    };
    for (const Note& note : notes) {
        // A start over the limit drops the whole note, and its end is never placed.
        if (++onsPerRow(note.track, note.start) > kMaxRowEntries) {
            ++crowdedOns[note.track];
            continue;
        }
        // Offsets under 1e-9 of a row count as exact, so ticks that fall on a row are not reported
        // as moved.
        if (std::fabs(note.startOffset) > 1e-9) {
            ++moved;
            largestMove = std::max(largestMove, std::fabs(note.startOffset));
        }
        // A note that starts and ends on the same row still lasts one row.
        long long end = std::max(note.end, note.start + 1);
        if (end > lastOffRow) {
            end = lastOffRow;
            ++clamped;
        }
        // A row takes at most kMaxRowEntries note-offs: an extra one moves to the nearest row
        // after (or, at the end of the song, before) that has room.
        long long offRow = end;
        // Example: end 10 with rows 10 and 11 full and 12 free gives offRow 12, and the note is
        // counted among the moved ends.
        while (offRow <= lastOffRow && offsPerRow(note.track, offRow) >= kMaxRowEntries) {
            ++offRow;
        }
        // When no later row has room, the search turns backwards from end but stops at start + 1,
        // so the length stays at least 1.
        if (offRow > lastOffRow) {
            offRow = end;
            while (offRow > note.start + 1 && offsPerRow(note.track, offRow) >= kMaxRowEntries) {
                --offRow;
            }
        }
        // Still no room: the note is dropped and its start count is given back, so it does not
        // take a later note's place in that row.
        if (offsPerRow(note.track, offRow) >= kMaxRowEntries) {
            --onsPerRow(note.track, note.start);
            ++crowdedOns[note.track];
            continue;
        }
        movedOffs += offRow != end;
        ++offsPerRow(note.track, offRow);
        score.notes.push_back({note.track, static_cast<int>(note.start), note.key, note.velocity,
                               static_cast<int>(offRow - note.start)});
    }

    // Controller changes: the last value of each parameter in each row.
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
        return a.track != b.track ? a.track < b.track : a.row < b.row;
    });
    int thinned = 0;
    int crowdedChanges = 0;
    std::map<std::pair<int, long long>, int> changesPerRow;
    // Walking backwards, the first change seen of a parameter in a row is its last value there.
    std::vector<bool> superseded(changes.size(), false);
    {
        std::map<std::tuple<int, long long, std::int32_t>, bool> seen;
        // try_emplace fails for a parameter already seen in its row, which means a later change to
        // it exists there.
        for (std::size_t i = changes.size(); i-- > 0;) {
            superseded[i] =
                !seen.try_emplace({changes[i].track, changes[i].row, changes[i].address}, true).second;
        }
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& change = changes[i];
        // Late changes are counted before thinning, so a late change is never counted as thinned.
        if (change.row >= rows) {
            ++lateChanges;
            continue;
        }
        if (superseded[i]) {
            ++thinned;
            continue;
        }
        // The per-row limit applies after thinning, to the changes that are kept.
        if (++changesPerRow[{change.track, change.row}] > kMaxRowEntries) {
            ++crowdedChanges;
            continue;
        }
        score.changes.push_back({change.track, static_cast<int>(change.row), change.address, change.value});
    }

    // What did not come across as the file has it.
    if (moved > 0) {
        // One row at 120 beats per minute lasts 60000 / 480 = 125 ms, so a move of 0.4 of a row is
        // shown as 50.0 ms.
        report.push_back(text("quantised to rows (4 a beat): ", moved, " of ", score.notes.size(),
                              " notes moved, by at most ", fixed(largestMove, 3), " of a row (",
                              fixed(largestMove * 60000.0 / (tempo * kRowsPerBeat), 1), " ms)"));
    }
    if (unended > 0) {
        report.push_back(text(unended, " note", unended == 1 ? "" : "s",
                              " never ended in the file: held to the file's end"));
    }
    if (clamped > 0) {
        report.push_back(text(clamped, " note", clamped == 1 ? "" : "s",
                              " longer than the song can hold cut at row ", lastOffRow,
                              " (notes end within twice the song's ", rows, " rows)"));
    }
    if (movedOffs > 0) {
        report.push_back(text(movedOffs, " note end", movedOffs == 1 ? "" : "s",
                              " moved to a nearby row: a row ends at most ", kMaxRowEntries,
                              " notes of a track"));
    }
    for (const auto& [track, count] : crowdedOns) {
        report.push_back(text(trackLabel(song, track), ": ", count, " note", count == 1 ? "" : "s",
                              " dropped: a row starts at most ", kMaxRowEntries, " notes of a track"));
    }
    // For each track, the most notes sounding at once comes from a sweep over start and end edges;
    // the pairs sort by row and then -1 before +1, so notes on rows 0 to 4 and 4 to 8 never
    // overlap.
    for (int t = 0; t < kTrackCount; ++t) {
        // Notes sound from their row to their end row; at one row, ends come before starts.
        std::vector<std::pair<long long, int>> edges;
        for (const ScoreNote& note : score.notes) {
            if (note.track == t) {
                edges.emplace_back(note.row, 1);
                edges.emplace_back(note.row + note.length, -1);
            }
        }
        std::sort(edges.begin(), edges.end());
        int sounding = 0;
        int most = 0;
        for (const auto& edge : edges) {
            sounding += edge.second;
            most = std::max(most, sounding);
        }
        if (most > kVoiceCount) {
            report.push_back(text(trackLabel(song, t), ": up to ", most, " notes at once, more than its ",
                                  kVoiceCount, " voices: the oldest notes are cut short"));
        }
    }
    for (const auto& [channel, count] : droppedByChannel) {
        report.push_back(text("channel ", channel, ": ", count, " note", count == 1 ? "" : "s",
                              " dropped: no track plays it (see --map)"));
    }
    // refusedCounts[where] always exists here, since both maps gain each key together.
    for (const auto& [where, why] : refusedRoutes) {
        report.push_back(text("controller ", where.second, " on ", trackLabel(song, where.first), ": ",
                              refusedCounts[where], " changes dropped: ", why));
    }
    if (thinned > 0) {
        report.push_back(text(thinned, " controller change", thinned == 1 ? "" : "s",
                              " thinned out: a row keeps the last value of each parameter"));
    }
    if (crowdedChanges > 0) {
        report.push_back(text(crowdedChanges, " controller change", crowdedChanges == 1 ? "" : "s",
                              " dropped: a row holds at most ", kMaxRowEntries, " changes of a track"));
    }
    if (lateChanges > 0) {
        report.push_back(text(lateChanges, " controller change", lateChanges == 1 ? "" : "s",
                              " after the song's last row dropped"));
    }
    if (!unmappedControllers.empty()) {
        report.push_back("controllers not mapped (see --cc), dropped: " +
                         countList(unmappedControllers, "controller "));
    }
    if (pitchBends > 0) {
        report.push_back(text("pitch bend: ", pitchBends, " change", pitchBends == 1 ? "" : "s",
                              " dropped: a song's score has no pitch bend"));
    }
    if (otherMessages > 0) {
        report.push_back(text(otherMessages, " program change and pressure message",
                              otherMessages == 1 ? "" : "s", " ignored"));
    }
    return true;
}

} // namespace tonegraph
