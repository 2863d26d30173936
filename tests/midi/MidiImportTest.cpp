/*
 * Checks how importMidi turns a parsed MidiFile into a Score and what it writes to its report or
 * error, along with the helpers that parse channel and controller maps. The demo song is loaded
 * once and supplies the instruments and track names for every import. Fixture files are compared
 * against expected.json, and small single-track files built in memory probe the limits of the song
 * format. The report is searched by substring, so each check depends only on the wording of one
 * line.
 */
#include "midi/MidiImport.h"
#include "midi/MidiReader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <tuple>

namespace tonegraph {
namespace {

// TONEGRAPH_SOURCE_DIR comes from the build, so the fixtures are found no matter which directory
// the tests run from.
const std::string kFixtures = std::string(TONEGRAPH_SOURCE_DIR) + "/tests/midi/fixtures/";

// The function-local static loads the song on first use only. A load failure is flagged with
// ADD_FAILURE, but the possibly empty document is still returned, so the tests that use it run on
// and fail on their own checks.
const SongDocument& demoInstruments() {
    static const SongDocument song = [] {
        SongDocument loaded;
        std::string error;
        if (!loaded.load(std::string(TONEGRAPH_SOURCE_DIR) + "/songs/demo.json", error)) {
            ADD_FAILURE() << error;
        }
        return loaded;
    }();
    return song;
}

// Channels are mapped to tracks by the demo's track names. The empty braces give no controller
// routes, so every controller event is reported as unmapped.
ImportOptions defaultOptions() {
    TrackNames names;
    for (int t = 0; t < kTrackCount; ++t) {
        names[static_cast<std::size_t>(t)] = demoInstruments().trackName(t);
    }
    return {defaultChannelTracks(names), {}};
}

using NoteTuple = std::tuple<int, int, int, int, int>; // track, row, key, velocity, length

// Sorting makes the comparison independent of the order in which the import emits notes. The tuple
// order puts track first, then row, key, velocity and length.
std::vector<NoteTuple> sortedNotes(const std::vector<ScoreNote>& notes) {
    std::vector<NoteTuple> tuples;
    for (const ScoreNote& note : notes) {
        tuples.emplace_back(note.track, note.row, note.key, note.velocity, note.length);
    }
    std::sort(tuples.begin(), tuples.end());
    return tuples;
}

// The line of the report that contains what, or an empty string.
std::string reportLine(const std::vector<std::string>& report, const std::string& what) {
    // Only the first matching line is returned. Because a missing line yields an empty string, a
    // later find on it gives npos, so an absent line reads the same as a line without the phrase.
    const auto found = std::find_if(report.begin(), report.end(), [&](const std::string& line) {
        return line.find(what) != std::string::npos;
    });
    return found != report.end() ? *found : std::string();
}

// Files written by mido (tests/midi/fixtures/make_fixtures.py): the notes come in at the rows,
// keys, velocities and lengths that the script worked out from what it gave mido.
TEST(MidiImport, FilesOfAnIndependentWriterComeInAsTheirWriterWasGiven) {
    std::ifstream expectedFile(kFixtures + "expected.json");
    const nlohmann::json expected = nlohmann::json::parse(expectedFile);
    // expected.json lists exactly three fixture files, so this guards against a fixture silently
    // going missing.
    ASSERT_EQ(expected.size(), 3u);
    for (const auto& [name, want] : expected.items()) {
        SCOPED_TRACE(name);
        MidiFile midi;
        std::string error;
        ASSERT_TRUE(loadMidiFile(kFixtures + name, midi, error)) << error;
        Score score;
        std::vector<std::string> report;
        ASSERT_TRUE(importMidi(midi, demoInstruments(), defaultOptions(), score, report, error)) << error;
        // The tempo is compared exactly, which relies on tempoOfMicroseconds yielding the same
        // short decimal that the fixture script recorded.
        EXPECT_EQ(score.tempo, want["tempo"].get<double>());
        std::vector<NoteTuple> wantNotes;
        for (const auto& note : want["notes"]) {
            // wantNotes is never sorted, so the notes in expected.json must already be listed in
            // sorted tuple order.
            wantNotes.emplace_back(note[0], note[1], note[2], note[3], note[4]);
        }
        EXPECT_EQ(sortedNotes(score.notes), wantNotes);
        const int moved = want["moved"];
        const std::string quantised = reportLine(report, "quantised");
        // When no note moved, the import must write no quantised line at all.
        if (moved == 0) {
            EXPECT_EQ(quantised, "");
        } else {
            EXPECT_NE(quantised.find(std::to_string(moved) + " of " + std::to_string(wantNotes.size()) +
                                     " notes moved"),
                      std::string::npos)
                << quantised;
        }
        if (want.contains("largestMove")) {
            // %.3f matches the three decimals the report uses for the largest move.
            char largest[32];
            std::snprintf(largest, sizeof largest, "by at most %.3f of a row",
                          want["largestMove"].get<double>());
            EXPECT_NE(quantised.find(largest), std::string::npos) << quantised;
        }
        const int tempoChanges = want["tempoChanges"];
        // The phrase must appear exactly when the fixture has later tempo changes, and be absent
        // otherwise.
        EXPECT_EQ(reportLine(report, "tempo:")
                          .find(std::to_string(tempoChanges) + " later tempo changes ignored") !=
                      std::string::npos,
                  tempoChanges > 0);
        const int bends = want["pitchBends"];
        EXPECT_EQ(reportLine(report, "pitch bend:").find(std::to_string(bends) + " changes dropped") !=
                      std::string::npos,
                  bends > 0);
    }
}

TEST(MidiImport, MappedControllersBecomeParameterOrControllerChangesOthersAreReported) {
    std::ifstream expectedFile(kFixtures + "expected.json");
    const nlohmann::json want = nlohmann::json::parse(expectedFile)["format1.mid"];
    MidiFile midi;
    std::string error;
    ASSERT_TRUE(loadMidiFile(kFixtures + "format1.mid", midi, error)) << error;
    ImportOptions options = defaultOptions();
    // Controller 1 is routed to address 1029010 with the explicit range -24..0, so the values from
    // 0..127 are scaled into that range.
    ASSERT_TRUE(parseControllerMap("1=1029010:-24:0", options.controllers, error)) << error;
    Score score;
    std::vector<std::string> report;
    ASSERT_TRUE(importMidi(midi, demoInstruments(), options, score, report, error)) << error;
    ASSERT_EQ(score.changes.size(), want["modWheel"].size());
    for (std::size_t i = 0; i < score.changes.size(); ++i) {
        EXPECT_EQ(score.changes[i].track, 1);
        EXPECT_EQ(score.changes[i].address, 1029010);
        EXPECT_EQ(score.changes[i].row, want["modWheel"][i][0].get<int>());
        EXPECT_NEAR(score.changes[i].value, want["modWheel"][i][1].get<double>(), 1e-5);
    }
    // Controller 7 has no route, so its single event is counted in the report instead of becoming
    // a change.
    EXPECT_NE(reportLine(report, "controllers not mapped").find("controller 7 (1 event)"), std::string::npos);

    // The mod wheel as controller A: the values the fixture's script sent (0, 64, 127) over 127.
    options = defaultOptions();
    // The score is reused from the first import. The size assertion below therefore also checks
    // that a second import replaces the earlier changes rather than adding to them.
    ASSERT_TRUE(parseControllerMap("1=A", options.controllers, error)) << error;
    report.clear();
    ASSERT_TRUE(importMidi(midi, demoInstruments(), options, score, report, error)) << error;
    const double sent[] = {0, 64, 127};
    ASSERT_EQ(score.changes.size(), std::size(sent));
    for (std::size_t i = 0; i < score.changes.size(); ++i) {
        EXPECT_EQ(score.changes[i].address, 4000010);
        EXPECT_EQ(score.changes[i].row, want["modWheel"][i][0].get<int>());
        // With no range given, controller A takes values in 0..1, so 64 becomes 64/127.
        EXPECT_NEAR(score.changes[i].value, sent[i] / 127, 1e-6);
    }
}

// A small file made here, for the limits of the song format.
MidiFile fileOf(std::vector<MidiEvent> events, int ticksPerQuarter = 4) {
    // Four ticks a quarter make one tick one row with the importer's defaults, as the rows limit
    // check below relies on.
    MidiFile midi;
    midi.timing.ticksPerQuarter = ticksPerQuarter;
    MidiTrack track;
    // The sort is stable, so a note-on and a note-off at the same tick keep the order they were
    // added in.
    std::stable_sort(events.begin(), events.end(),
                     [](const MidiEvent& a, const MidiEvent& b) { return a.tick < b.tick; });
    track.events = std::move(events);
    // The track ends at its last event, and an empty list gives an end tick of 0.
    track.endTick = track.events.empty() ? 0 : track.events.back().tick;
    midi.tracks.push_back(track);
    return midi;
}

// Notes go on with velocity 100 and off with velocity 0. Channel 0 is MIDI channel 1, which the
// default map sends to track 0.
void addNote(std::vector<MidiEvent>& events, std::uint64_t on, std::uint64_t off, int key, int channel = 0) {
    events.push_back(
        {on, MidiEventKind::NoteOn, static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(key), 100});
    events.push_back(
        {off, MidiEventKind::NoteOff, static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(key), 0});
}

TEST(MidiImport, WhatTheFormatCannotHoldIsReportedOrRefused) {
    std::string error;
    std::vector<std::string> report;
    Score score;

    // Twelve notes in one row of one track: the row takes ten, two are dropped and said so.
    std::vector<MidiEvent> chord;
    // Keys 40 to 51 all start at tick 0, which puts twelve notes in the same row.
    for (int key = 40; key < 52; ++key) {
        addNote(chord, 0, 4, key);
    }
    ASSERT_TRUE(importMidi(fileOf(chord), demoInstruments(), defaultOptions(), score, report, error));
    EXPECT_EQ(score.notes.size(), 10u);
    // Track 0 is named lead in the demo song, and the report names the track it dropped from.
    EXPECT_NE(reportLine(report, "track 0 (lead)").find("2 notes dropped"), std::string::npos);

    // 40 overlapping notes on one track: more than its 32 voices.
    std::vector<MidiEvent> cluster;
    for (int i = 0; i < 40; ++i) {
        // Each note starts one tick after the last and all are held until tick 200. At 16 ticks a
        // quarter, they keep separate start times but overlap.
        addNote(cluster, static_cast<std::uint64_t>(i), 200, 30 + i);
    }
    report.clear();
    ASSERT_TRUE(
        importMidi(fileOf(cluster, 4 * 4), demoInstruments(), defaultOptions(), score, report, error));
    EXPECT_EQ(score.notes.size(), 40u);
    EXPECT_NE(reportLine(report, "voices").find("up to 40 notes at once"), std::string::npos);

    // A note beyond the 3520 rows of the longest song (one tick a row here) is refused.
    std::vector<MidiEvent> late;
    // Tick 3520 is row 3520, one past the last row, 3519.
    addNote(late, 3520, 3521, 60);
    report.clear();
    EXPECT_FALSE(importMidi(fileOf(late), demoInstruments(), defaultOptions(), score, report, error));
    EXPECT_NE(error.find("a song holds at most 3520 rows"), std::string::npos) << error;
    late.clear();
    // A note starting in the last row may end far beyond it. Its end is clipped so that row plus
    // length is 3519 + 3520 = 7039.
    addNote(late, 3519, 9000, 60);
    report.clear();
    ASSERT_TRUE(importMidi(fileOf(late), demoInstruments(), defaultOptions(), score, report, error)) << error;
    EXPECT_EQ(score.rows, 3520);
    ASSERT_EQ(score.notes.size(), 1u);
    EXPECT_EQ(score.notes[0].row + score.notes[0].length, 7039); // note-offs lie within twice the rows
    EXPECT_NE(reportLine(report, "longer than the song can hold"), "");

    // Tempo: 10 beats per minute is slower than a song plays.
    std::vector<MidiEvent> slow = {{0, MidiEventKind::Tempo, 0, 0, 6000000}};
    addNote(slow, 0, 4, 60);
    EXPECT_FALSE(importMidi(fileOf(slow), demoInstruments(), defaultOptions(), score, report, error));
    EXPECT_NE(error.find("10 beats per minute"), std::string::npos) << error;

    // Channel 16 has no track by default.
    std::vector<MidiEvent> unmapped;
    // Channel index 15 is MIDI channel 16, which the default map leaves without a track.
    addNote(unmapped, 0, 4, 60, 15);
    report.clear();
    ASSERT_TRUE(importMidi(fileOf(unmapped), demoInstruments(), defaultOptions(), score, report, error));
    EXPECT_TRUE(score.notes.empty());
    EXPECT_NE(reportLine(report, "channel 16: 1 note dropped"), "");
}

TEST(MidiImport, TempoKeepsTheFewestDecimalsThatGiveTheSameMicroseconds) {
    // Each pair gives microseconds per quarter and the tempo expected back. For example, 60e6 /
    // 260870 = 229.9998…, which rounds back to 230.0.
    const std::pair<std::uint32_t, double> cases[] = {{500000, 120.0}, {260870, 230.0}, {333333, 180.0},
                                                      {600000, 100.0}, {461538, 130.0}, {652174, 92.0}};
    for (const auto& [microseconds, tempo] : cases) {
        EXPECT_EQ(tempoOfMicroseconds(microseconds), tempo) << microseconds;
        // Converting the tempo back must round to the same microseconds, so no precision is lost.
        EXPECT_EQ(std::llround(60e6 / tempoOfMicroseconds(microseconds)), microseconds);
    }
    // 60e6 / 652173 = 92.00015: 92 would give 652174 back, 92.0001 gives 652173.
    EXPECT_EQ(tempoOfMicroseconds(652173), 92.0001);
}

TEST(ChannelMap, DefaultPutsChannelTenOnATrackNamedDrumsAndMapsByNumberOrName) {
    // Only three tracks are named, and the rest are empty strings.
    TrackNames names = {"lead", "bass", "Drums"};
    const ChannelTracks tracks = defaultChannelTracks(names);
    EXPECT_EQ(tracks[0], 0);
    EXPECT_EQ(tracks[9], 2); // channel 10: the drums
    // Drums takes channel 10's place, and the track it displaces takes channel 3.
    EXPECT_EQ(tracks[2], 9); // channel 3: the track channel 10 would have had
    EXPECT_EQ(tracks[14], kNoTrack);
    const auto channels = trackChannels(names);
    // trackChannels gives each track's channel, and looking that channel up in the map must return
    // the same track.
    for (int t = 0; t < kTrackCount; ++t) {
        EXPECT_EQ(tracks[static_cast<std::size_t>(channels[static_cast<std::size_t>(t)])], t);
    }

    ChannelTracks mapped = tracks;
    std::string error;
    // Names match regardless of case, so BASS finds the track named bass, and none clears a
    // channel.
    ASSERT_TRUE(parseChannelMap("1=5,16=BASS,10=none", names, mapped, error)) << error;
    EXPECT_EQ(mapped[0], 5);
    EXPECT_EQ(mapped[15], 1);
    EXPECT_EQ(mapped[9], kNoTrack);
    EXPECT_EQ(mapped[1], 1); // not named: as before

    // These are refused: an empty string, a channel outside 1..16, track 14, an unknown name, a
    // missing equals sign, a channel that is not a number, and a trailing comma.
    for (const char* bad : {"", "0=1", "17=1", "1=14", "1=piano", "1", "x=1", "1=2,"}) {
        EXPECT_FALSE(parseChannelMap(bad, names, mapped, error)) << bad;
        // Every refusal names the --map option, so the user knows which argument to correct.
        EXPECT_NE(error.find("--map"), std::string::npos) << bad;
    }
}

TEST(ControllerMap, ParsesAddressesAndRangesAndRefusesControllerValuesWithTheReason) {
    std::vector<ControllerRoute> routes;
    std::string error;
    // A route written as controller=address:low:high is ranged. Without the two bounds, ranged
    // stays false.
    ASSERT_TRUE(parseControllerMap("1=1006010,74=2016030:0:0.5", routes, error)) << error;
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].controller, 1);
    EXPECT_EQ(routes[0].address, 1006010);
    EXPECT_FALSE(routes[0].ranged);
    EXPECT_TRUE(routes[1].ranged);
    EXPECT_EQ(routes[1].high, 0.5f);

    // A and B: the instrument's controller values, 0..1 unless a range is given.
    routes.clear();
    ASSERT_TRUE(parseControllerMap("1=A,74=b:0.5:1", routes, error)) << error;
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].address, 4000010);
    EXPECT_EQ(routes[1].address, 4000020);
    EXPECT_TRUE(routes[1].ranged);
    EXPECT_EQ(routes[1].low, 0.5f);
    // These are refused: controller 128, a controller given twice, an unknown name, a single
    // bound, a negative address, and a missing equals sign.
    for (const char* bad : {"128=1006010", "1=1006010,1=5010", "1=x", "1=5010:0", "1=-5", "1"}) {
        EXPECT_FALSE(parseControllerMap(bad, routes, error)) << bad;
    }

    // Ranges: the declared range of the parameter (gain level: -400..100 dB), or the one given.
    float low = 0;
    float high = 0;
    // For the route {1, 1029010} on track 1, the range comes from the parameter's declared range.
    ASSERT_TRUE(routeRange(demoInstruments(), 1, {1, 1029010}, low, high, error)) << error;
    EXPECT_EQ(low, -400.0f);
    EXPECT_EQ(high, 100.0f);
    EXPECT_FALSE(routeRange(demoInstruments(), 1, {1, 1028010}, low, high, error));
    EXPECT_NE(error.find("no module in that slot"), std::string::npos);
    EXPECT_FALSE(routeRange(demoInstruments(), 1, {1, 3000050}, low, high, error));
    EXPECT_NE(error.find("give its range"), std::string::npos);
    ASSERT_TRUE(routeRange(demoInstruments(), 1, {1, 4000020}, low, high, error)) << error;
    EXPECT_EQ(low, 0.0f);
    EXPECT_EQ(high, 1.0f);
    EXPECT_FALSE(routeRange(demoInstruments(), 1, {1, 4000030}, low, high, error));
    EXPECT_NE(error.find("is no controller"), std::string::npos);
    // An explicit range of 0..2 is refused for controller A.
    EXPECT_FALSE(routeRange(demoInstruments(), 1, {1, 4000010, true, 0, 2}, low, high, error));

    // Controller 0 maps to the low end and 127 to the high end.
    EXPECT_EQ(controllerToValue(0, -24, 0), -24.0f);
    EXPECT_EQ(controllerToValue(127, -24, 0), 0.0f);
    for (int value : {0, 1, 63, 64, 126, 127}) {
        // A value converted and converted back must give the same controller number at both ends
        // and in the middle.
        EXPECT_EQ(valueToController(controllerToValue(value, 20, 20000), 20, 20000), value);
    }
    // Out-of-range values clamp to 0 or 127, and NaN gives 0.
    EXPECT_EQ(valueToController(1e9f, 0, 1), 127);
    EXPECT_EQ(valueToController(-1e9f, 0, 1), 0);
    EXPECT_EQ(valueToController(std::numeric_limits<float>::quiet_NaN(), 0, 1), 0);
}

} // namespace
} // namespace tonegraph
