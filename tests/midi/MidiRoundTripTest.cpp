#include "ScorePrinting.h"
#include "midi/MidiExport.h"
#include "midi/MidiImport.h"
#include "midi/MidiReader.h"
#include "midi/MidiWriter.h"
#include "midi/ScoreArranger.h"
#include "midi/SongDocument.h"
#include "midi/SongScore.h"

#include <gtest/gtest.h>

namespace tonegraph {
namespace {

// A song written as MIDI and read back onto its own instruments plays the same notes at the same
// rows, with the same velocities and lengths, at the same tempo and for the same rows.
TEST(MidiRoundTrip, ExportThenImportGivesTheSongsNotesBack) {
    for (const char* file : {"songs/song.json", "songs/demo.json"}) {
        SCOPED_TRACE(file);
        SongDocument song;
        std::string error;
        ASSERT_TRUE(song.load(std::string(TONEGRAPH_SOURCE_DIR) + "/" + file, error)) << error;
        TrackNames names;
        for (int t = 0; t < kTrackCount; ++t) {
            names[static_cast<std::size_t>(t)] = song.trackName(t);
        }
        const Score original = scoreOfSong(song.song().tables());
        ASSERT_FALSE(original.notes.empty());
        std::vector<std::string> report;
        const std::vector<std::uint8_t> bytes = writeMidi(exportMidi(original, names, {}, &song, report));

        MidiFile midi;
        ASSERT_TRUE(readMidi(bytes, midi, error)) << error;
        Score imported;
        std::vector<std::string> importReport;
        ASSERT_TRUE(importMidi(midi, song, {defaultChannelTracks(names), {}}, imported, importReport, error))
            << error;
        EXPECT_TRUE(importReport.empty()) << importReport.front();
        Arrangement arrangement;
        std::string text;
        ASSERT_TRUE(arrangeScore(imported, arrangement, error)) << error;
        ASSERT_TRUE(song.withScore(imported, arrangement, text, error)) << error;
        SongDocument reloaded;
        ASSERT_TRUE(reloaded.parse(text, error)) << error;
        const Score played = scoreOfSong(reloaded.song().tables());
        EXPECT_EQ(played.tempo, original.tempo);
        EXPECT_EQ(played.rows, original.rows);
        EXPECT_EQ(played.notes, original.notes);
    }
}

// Parameter changes travel as the controller mapped to their address, in 128 steps of the range.
TEST(MidiRoundTrip, ParameterChangesTravelAsTheirMappedController) {
    SongDocument song;
    std::string error;
    ASSERT_TRUE(song.load(std::string(TONEGRAPH_SOURCE_DIR) + "/songs/demo.json", error)) << error;
    const Score original = scoreOfSong(song.song().tables());
    ASSERT_EQ(original.changes.size(), 2u);
    std::vector<ControllerRoute> routes;
    ASSERT_TRUE(parseControllerMap("20=5030:0:127", routes, error)) << error;
    std::vector<std::string> report;
    MidiFile midi;
    ASSERT_TRUE(readMidi(writeMidi(exportMidi(original, {}, routes, &song, report)), midi, error)) << error;
    EXPECT_TRUE(report.empty());
    Score imported;
    ASSERT_TRUE(importMidi(midi, song, {defaultChannelTracks({}), routes}, imported, report, error)) << error;
    EXPECT_EQ(imported.changes, original.changes); // 40 and 30 are whole steps of 0..127

    report.clear();
    exportMidi(original, {}, {}, &song, report);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_NE(report[0].find("parameter 5030: 2 changes not written"), std::string::npos) << report[0];
}

} // namespace
} // namespace tonegraph
