/*
 * Turns a song's score into a format 1 MIDI file: a tempo track first, then one track for each
 * song track, on the channel that trackChannels gives it. Notes become note-on/note-off pairs.
 * Parameter changes become controller events through the routes. Changes that have no route, or
 * whose range cannot be settled, are dropped and summed up in report lines, as are velocities
 * raised from 0.
 */
#include "midi/MidiExport.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tonegraph {

namespace {

// Four rows make a quarter note, so row r starts at tick r x kTicksPerRow.
constexpr int kTicksPerRow = kExportTicksPerQuarter / 4;
// The velocity of note-offs: the middle value, for "no particular release velocity".
constexpr int kReleaseVelocity = 64;

} // namespace

MidiFile exportMidi(const Score& score, const TrackNames& names,
                    const std::vector<ControllerRoute>& controllers, const SongDocument* song,
                    std::vector<std::string>& report) {
    MidiFile midi;
    midi.format = 1;
    midi.timing.ticksPerQuarter = kExportTicksPerQuarter;
    const std::uint64_t songEnd = static_cast<std::uint64_t>(score.rows) * kTicksPerRow;

    MidiTrack tempoTrack;
    tempoTrack.name = "tempo";
    // Microseconds per quarter note: tempo 120 gives 500000.
    tempoTrack.events.push_back(
        {0, MidiEventKind::Tempo, 0, 0, static_cast<std::uint32_t>(std::llround(60e6 / score.tempo))});
    tempoTrack.endTick = songEnd;
    midi.tracks.push_back(tempoTrack);

    const std::array<int, kTrackCount> channels = trackChannels(names);
    int silentVelocities = 0;
    // Counts are per address across all tracks. refused keeps one reason per track and address,
    // the first one met, through try_emplace.
    std::map<std::int32_t, int> unmappedChanges;
    std::map<std::pair<int, std::int32_t>, std::string> refused;
    for (int t = 0; t < kTrackCount; ++t) {
        const auto channel = static_cast<std::uint8_t>(channels[static_cast<std::size_t>(t)]);
        MidiTrack track;
        track.name = names[static_cast<std::size_t>(t)].empty() ? "track " + std::to_string(t)
                                                                : names[static_cast<std::size_t>(t)];
        // Sort key per event: tick, then controllers, note-offs, note-ons (a row's note-offs come
        // before its note-ons, as the sequencer posts them), then the song's order.
        struct Keyed {
            std::uint64_t tick;
            int rank;
            std::size_t order;
            MidiEvent event;
        };
        std::vector<Keyed> events;
        for (const ScoreChange& change : score.changes) {
            if (change.track != t) {
                continue;
            }
            const auto route =
                std::find_if(controllers.begin(), controllers.end(),
                             [&](const ControllerRoute& r) { return r.address == change.address; });
            if (route == controllers.end()) {
                ++unmappedChanges[change.address];
                continue;
            }
            float low = route->low;
            float high = route->high;
            std::string why = "give the range with the map (ADDRESS:LOW:HIGH)";
            // With a song, the range comes from routeRange, which gives the declared range or the
            // one from the map. Without a song, only a route with its own range is written, and
            // why keeps the default hint.
            if (song != nullptr ? !routeRange(*song, t, *route, low, high, why) : !route->ranged) {
                refused.try_emplace({t, change.address}, why);
                continue;
            }
            const std::uint64_t tick = static_cast<std::uint64_t>(change.row) * kTicksPerRow;
            events.push_back(
                {tick,
                 0,
                 events.size(),
                 {tick, MidiEventKind::Controller, channel, static_cast<std::uint8_t>(route->controller),
                  static_cast<std::uint32_t>(valueToController(change.value, low, high))}});
        }
        for (const ScoreNote& note : score.notes) {
            if (note.track != t) {
                continue;
            }
            // A note-on of velocity 0 is a note-off in MIDI: the quietest note-on is velocity 1.
            silentVelocities += note.velocity == 0;
            const std::uint64_t on = static_cast<std::uint64_t>(note.row) * kTicksPerRow;
            const std::uint64_t off = static_cast<std::uint64_t>(note.row + note.length) * kTicksPerRow;
            const auto key = static_cast<std::uint8_t>(note.key);
            events.push_back({on,
                              2,
                              events.size(),
                              {on, MidiEventKind::NoteOn, channel, key,
                               static_cast<std::uint32_t>(std::max(1, note.velocity))}});
            // The note-off ranks below the note-on. When one note of a key ends on the row where
            // the next note of that key starts, the off therefore comes first and does not cut off
            // the new note.
            events.push_back(
                {off, 1, events.size(), {off, MidiEventKind::NoteOff, channel, key, kReleaseVelocity}});
        }
        // order is the index in events, so events with the same tick and rank keep the order they
        // were added in, even though std::sort is not stable.
        std::sort(events.begin(), events.end(), [](const Keyed& a, const Keyed& b) {
            return a.tick != b.tick   ? a.tick < b.tick
                   : a.rank != b.rank ? a.rank < b.rank
                                      : a.order < b.order;
        });
        for (const Keyed& keyed : events) {
            track.events.push_back(keyed.event);
        }
        // A track ends at the song's end, or at its last event when that is later, e.g. a note
        // held past the last row.
        track.endTick = std::max(songEnd, track.events.empty() ? 0 : track.events.back().tick);
        midi.tracks.push_back(std::move(track));
    }

    if (silentVelocities > 0) {
        report.push_back(
            std::to_string(silentVelocities) + " note" + (silentVelocities == 1 ? "" : "s") +
            " of velocity 0 written with velocity 1 (a MIDI note-on of velocity 0 is a note-off)");
    }
    // std::map keeps these report lines sorted by address, and the refused ones below by track and
    // then address.
    for (const auto& [address, count] : unmappedChanges) {
        report.push_back("parameter " + std::to_string(address) + ": " + std::to_string(count) + " change" +
                         (count == 1 ? "" : "s") + " not written: no controller mapped to it (see --cc)");
    }
    for (const auto& [where, why] : refused) {
        report.push_back("track " + std::to_string(where.first) + ", parameter " +
                         std::to_string(where.second) + ": changes not written: " + why);
    }
    return midi;
}

} // namespace tonegraph
