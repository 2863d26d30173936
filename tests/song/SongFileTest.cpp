/*
 * Checks how songs are validated and loaded: JSON text through encodeSongJson, files through
 * loadSongFile and readSongText, and encoded tables through validateSong. Most tests take
 * minimalSong, change one thing through a lambda, and expect an error string that names the place
 * of the fault (track, patch, slot, entry, pattern or JSON line and column). check returns that
 * string, and it is empty when the song is accepted. The file tests create their own paths under
 * TONEGRAPH_TEST_TMP. The file-type test runs only off Windows, because it needs mkfifo and
 * /dev/zero.
 */
#include "song/SongFile.h"
#include "TestSongs.h"
#include "song/SongValidator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tonegraph {
namespace {

using nlohmann::json;
using testing::check;
using testing::minimalSong;
using testing::note;

TEST(SongFile, AMinimalSongPasses) {
    EXPECT_EQ(check(minimalSong({note(0, 60, 100, 4)})), "");
}

// One faulty song: a label for failure output, a change applied to a fresh minimal song, and a
// substring the error must contain.
struct BadSong {
    const char* what;
    std::function<void(json&)> change;
    const char* message; // expected within the error
};

TEST(SongFile, EveryFaultGetsAMessageNamingItsPlace) {
    // Both lambdas return references, so cases can edit the song's arrays in place through them.
    auto voice0 = [](json& s) -> json& { return s["tracks"][0]["voiceAudio"]; };
    auto chain3 = [](json& s) -> json& { return s["tracks"][3]["instrumentAudio"]; };
    // Tempo 2600 gives 2600 / 15 = 173.3 rows a second, so 44100 / 173.3 = 254.4 frames a row,
    // under one 256-frame block. Tempo 1e-30 would make a row longer than any count of blocks.
    const BadSong cases[] = {
        {"tempo zero", [](json& s) { s["tempo"] = 0; }, "tempo 0 must be a positive"},
        {"tempo beyond float", [](json& s) { s["tempo"] = 1e39; }, "tempo inf"},
        {"tempo too fast", [](json& s) { s["tempo"] = 2600; }, "a row must last at least one block"},
        {"threshold", [](json& s) { s["silenceThreshold"] = -1; }, "silence threshold"},
        {"tempo too slow", [](json& s) { s["tempo"] = 19.9; }, "tempo 19.9 is too slow: at least 20"},
        {"tempo that never ends a row", [](json& s) { s["tempo"] = 1e-30; }, "tempo 1e-30 is too slow"},
        {"too many rows",
         [](json& s) {
             // 3000 + 600 = 3600 rows, over the limit of 3520.
             s["orderLengths"] = {3000, 600, 0, 0};
         },
         "3600 rows"},
        {"order lengths past 2^31 rows",
         [](json& s) {
             // 32,769 positions of 65,535 rows: the sum passes the range of a 32-bit count.
             s["orderLengths"] = std::vector<int>(32769, 65535);
             for (json& track : s["tracks"]) {
                 track["order"] = std::vector<int>(32769, 0);
             }
         },
         "the order lengths add up to 2147516415 rows; at most 3520"},
        {"thirteen tracks", [](json& s) { s["tracks"].erase(13); }, "exactly 14 tracks"},
        {"order length",
         [](json& s) {
             // The order holds 2 positions where orderLengths has 4.
             s["tracks"][2]["order"] = {0, 0};
         },
         "track 2: order: 2 positions"},
        {"slot beyond voice patch",
         [&](json& s) {
             // The voice audio patch reaches at most slot 32, so 33 is outside.
             voice0(s).push_back({{"slot", 33}, {"type", 3}});
         },
         "track 0, voice audio slot 33: slot outside"},
        {"slots not increasing",
         [&](json& s) {
             // Appended after the existing entries, slot 5 comes after a higher slot.
             voice0(s).push_back({{"slot", 5}, {"type", 3}});
         },
         "slots must increase"},
        {"unknown type",
         [&](json& s) {
             // Inserted at the front, so the slot order stays valid and only the type is at fault.
             voice0(s).insert(voice0(s).begin(), json{{"slot", 5}, {"type", 4}});
         },
         "track 0, voice audio slot 5: type 4 is not a module kind of the voice audio patch"},
        {"no voice input in slot 0", [&](json& s) { chain3(s)[0]["type"] = 5; }, "must hold the voice input"},
        {"too many parameters",
         [&](json& s) {
             // Five values are more than the module in slot 29 takes.
             chain3(s)[1]["parameters"] = {0, 0, 0, 0, 0};
         },
         "5 parameter values"},
        {"parameter out of range", [&](json& s) { chain3(s)[1]["parameters"] = {200}; },
         "track 3, instrument audio slot 29: parameter 1 (levelDb) 200"},
        {"parameter not finite", [&](json& s) { chain3(s)[1]["parameters"] = {1e39}; },
         "not a finite number"},
        {"connection from empty slot", [&](json& s) { chain3(s)[1]["connections"][0]["from"] = 12; },
         "track 3, instrument audio slot 29: connection from empty slot 12"},
        {"connection from later slot", [&](json& s) { chain3(s)[1]["connections"][0]["from"] = 29; },
         "which is not earlier"},
        {"input beyond the module's", [&](json& s) { chain3(s)[1]["connections"][0]["input"] = 1; },
         "connection into input 1"},
        {"output beyond the source's", [&](json& s) { chain3(s)[1]["connections"][0]["output"] = 1; },
         "connection from output 1 of slot 0"},
        {"mode 2", [](json& s) { s["tracks"][4]["settings"][0] = 2; },
         "track 4, settings: mode 2 must be 0 or 1"},
        {"glide shape 0", [](json& s) { s["tracks"][4]["settings"][2] = 0; }, "glide shape 0"},
        {"negative glide", [](json& s) { s["tracks"][4]["settings"][1] = -1; }, "glide time -1"},
        {"pattern beyond count", [](json& s) { s["tracks"][1]["order"][3] = 7; },
         "track 1, order position 3: pattern 7 does not exist"},
        {"key 128", [](json& s) { s["patterns"][1] = json::array({note(0, 128, 100, 1)}); },
         "pattern 1, event 0: key"},
        {"velocity -1", [](json& s) { s["patterns"][1] = json::array({note(0, 60, -1, 1)}); }, "velocity"},
        {"length 0", [](json& s) { s["patterns"][1] = json::array({note(0, 60, 100, 0)}); }, "length"},
        {"delta of a change",
         [](json& s) {
             // A change event with delta −1 fails the range check that applies to deltas of every
             // event.
             s["patterns"][1] = json::array({{{"delta", -1}, {"address", 1}}});
         },
         "pattern 1, event 0: delta -1 is not a whole number 0..65279"},
        {"controller C",
         [](json& s) {
             s["patterns"][1] = json::array({{{"delta", 0}, {"address", 4000030}, {"value", 0}}});
         },
         "parameter change 4000030: no such controller"},
        {"controller value beyond 1",
         [](json& s) {
             s["patterns"][1] = json::array({{{"delta", 0}, {"address", 4000010}, {"value", 1.5}}});
         },
         "controller A value 1.5 must be from 0 to 1"},
        {"order length too large", [](json& s) { s["orderLengths"][2] = 70000; },
         "orderLengths[2] 70000 is not a whole number 0..65535"},
        {"order entry not a number", [](json& s) { s["tracks"][2]["order"][1] = "one"; },
         "track 2: order[1] is not a number"},
        {"parameter not a number", [&](json& s) { chain3(s)[1]["parameters"] = {"loud"}; },
         "track 3, instrument audio entry 1: parameter 1 is not a number"},
        {"note-on after the last row",
         [](json& s) {
             // The delta of 64 puts the note-on at the first row past the song's 256 rows.
             s["tracks"][0]["order"] = {0, 0, 0, 1};
             s["patterns"][1] = json::array({note(64, 60, 100, 1)});
         },
         "note-on in row 256"},
        {"note-off beyond twice the rows",
         [](json& s) { s["patterns"][1] = json::array({note(0, 60, 100, 600)}); }, "note ending in row 600"},
        {"eleven note-ons in a row",
         [](json& s) {
             // Eleven notes with delta 0 all start in row 0, one more than a row allows.
             json events = json::array();
             for (int i = 0; i < 11; ++i) {
                 events.push_back(note(0, 40 + i, 100, 1));
             }
             s["patterns"][1] = events;
         },
         "track 0, row 0: more than 10 note-ons"},
        {"change of an empty slot",
         [](json& s) {
             s["patterns"][1] = json::array({{{"delta", 0}, {"address", 1005010}, {"value", 1}}});
         },
         "instrument audio slot 5 is empty"},
        {"change out of range",
         [](json& s) {
             // The address points at levelDb of slot 29, the same parameter that rejects 200
             // above.
             s["patterns"][1] = json::array({{{"delta", 0}, {"address", 1029010}, {"value", 300}}});
         },
         "parameter 1 (levelDb) 300"},
    };
    // A fresh song for each case keeps one change from hiding or causing another case's fault.
    for (const BadSong& c : cases) {
        json song = minimalSong({note(0, 60, 100, 4)});
        c.change(song);
        const std::string error = check(song);
        EXPECT_FALSE(error.empty()) << c.what;
        // Matching a substring keeps each case to its distinctive part, rather than pinning the
        // whole wording.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

TEST(SongFile, RoutesMustReachExistingParametersFromTheRightSide) {
    // An LFO (control type 0) in instrument control slot 2 and one in voice control slot 20.
    auto withRoutes = [](json instrumentRoutes, json voiceRoutes) {
        json song = minimalSong();
        song["tracks"][6]["control"] = json::array(
            {{{"slot", 2}, {"type", 0}, {"parameters", {0, 0, 1, 1}}, {"routes", instrumentRoutes}},
             {{"slot", 20}, {"type", 0}, {"parameters", {0, 0, 1, 1}}, {"routes", voiceRoutes}}});
        return check(song);
    };
    auto route = [](int target) { return json{{"target", target}, {"amount", 1.5}}; };
    // The first call must pass: both routes from the instrument LFO and the one from the voice LFO
    // reach parameters that exist.
    EXPECT_EQ(withRoutes(json::array({route(1029001), route(32004)}), json::array({route(32001)})), "");
    // The gain in slot 29 accepts parameters 1..4, so 5 is refused here and parameter 0 is refused
    // below.
    EXPECT_EQ(withRoutes(json::array({route(1029005)}), json::array()),
              "track 6, instrument control slot 2: route to 1029005: gain has modulatable "
              "parameters 1..4");
    EXPECT_NE(withRoutes(json::array({route(1029000)}), json::array()).find("has modulatable"),
              std::string::npos);
    // The same target is allowed from instrument control but refused from voice control.
    EXPECT_EQ(withRoutes(json::array(), json::array({route(1029001)})),
              "track 6, voice control slot 20: route to 1029001: a voice control module cannot drive the "
              "instrument "
              "audio patch");
    EXPECT_EQ(withRoutes(json::array({route(1007001)}), json::array()),
              "track 6, instrument control slot 2: route to 1007001: instrument audio slot 7 is empty");
    EXPECT_EQ(withRoutes(json::array({route(2000001)}), json::array()),
              "track 6, instrument control slot 2: route target 2000001 is not in a voice or instrument "
              "audio patch");
    // Eleven routes to one parameter, one more than the limit, are counted per target across the
    // track.
    json eleven = json::array();
    for (int i = 0; i < 11; ++i) {
        eleven.push_back(route(32001));
    }
    EXPECT_EQ(withRoutes(eleven, json::array()), "track 6: 11 routes to 32001; a parameter takes at most 10");
}

TEST(SongFile, BrokenJsonIsReportedByThePlaceItBreaks) {
    SongBuffers buffers;
    std::string error;
    // Truncated text is a parse error, and the rejection is tested apart from the field checks.
    EXPECT_FALSE(encodeSongJson("{\"tempo\": ", buffers, error));
    EXPECT_NE(error.find("not valid JSON"), std::string::npos) << error;
    EXPECT_FALSE(encodeSongJson("[1, 2]", buffers, error));
    EXPECT_EQ(error, "the song must be a JSON object");
    json song = minimalSong();
    song["tracks"][1]["voiceAudio"][0]["slot"] = 300;
    // dump(1) spreads the song over many lines, so the error has to locate slot 300 by its line
    // and column in that text.
    EXPECT_FALSE(encodeSongJson(song.dump(1), buffers, error));
    EXPECT_EQ(error,
              "line 151, column 14, track 1, voice audio entry 0: slot 300 is not a whole number 0..254");
}

TEST(SongFile, UnknownFieldsAreFaultsWithTheNearestKnownName) {
    // A name close to a known field gets a suggestion; with no close name, the error lists the
    // known fields. A change's "value" on a note gets neither.
    const BadSong cases[] = {
        {"root", [](json& s) { s["tempp"] = 1; }, R"(song: unknown field "tempp"; did you mean "tempo"?)"},
        {"root, nothing near", [](json& s) { s["title"] = "x"; },
         R"(song: unknown field "title" (known fields: tempo, silenceThreshold, orderLengths, tracks, patterns))"},
        {"track", [](json& s) { s["tracks"][2]["nmae"] = "x"; },
         R"(track 2: unknown field "nmae"; did you mean "name"?)"},
        {"entry", [](json& s) { s["tracks"][3]["instrumentAudio"][1]["paramters"] = json::array(); },
         R"(track 3, instrument audio entry 1: unknown field "paramters"; did you mean "parameters"?)"},
        {"connection", [](json& s) { s["tracks"][3]["instrumentAudio"][1]["connections"][0]["outptu"] = 0; },
         R"(track 3, instrument audio entry 1: connection 0: unknown field "outptu"; did you mean "output"?)"},
        {"route",
         [](json& s) {
             s["tracks"][0]["control"] =
                 json::array({{{"slot", 0},
                               {"type", 0},
                               {"routes", {{{"target", 32001}, {"amount", 1}, {"ammount", 1}}}}}});
         },
         R"(track 0, control entry 0: route 0: unknown field "ammount"; did you mean "amount"?)"},
        {"note", [](json& s) { s["patterns"][1][0]["velocty"] = 1; },
         R"(pattern 1, event 0: unknown field "velocty"; did you mean "velocity"?)"},
        {"a change's field on a note", [](json& s) { s["patterns"][1][0]["value"] = 1; },
         R"(pattern 1, event 0: unknown field "value")"},
    };
    for (const BadSong& c : cases) {
        SCOPED_TRACE(c.what);
        json song = minimalSong({note(0, 60, 100, 4)});
        c.change(song);
        SongBuffers buffers;
        std::string error;
        EXPECT_FALSE(encodeSongJson(song.dump(), buffers, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.rfind("line 1, column ", 0), 0u) << error;
    }
}

// Every song the project ships loads as it is, and a comment changes nothing in its tables.
TEST(SongFile, TheShippedSongsLoadAndTakeComments) {
    for (const std::string& path :
         {std::string(TONEGRAPH_SOURCE_DIR) + "/songs/song.json",
          std::string(TONEGRAPH_SOURCE_DIR) + "/songs/demo.json", std::string(TONEGRAPH_SHORT_SONG)}) {
        SCOPED_TRACE(path);
        SongBuffers song;
        std::string error;
        ASSERT_TRUE(loadSongFile(path, song, error)) << error;
        std::string text;
        ASSERT_TRUE(readSongText(path, text, error)) << error;
        // The comments go right after the first brace, in front of the first field, and must leave
        // every table the same as before.
        text.insert(text.find('{') + 1, " // the tempo first\n /* then the rest */");
        SongBuffers commented;
        ASSERT_TRUE(encodeSongJson(text, commented, error)) << error;
        EXPECT_EQ(commented.buildEntries, song.buildEntries);
        EXPECT_EQ(commented.parameterValues, song.parameterValues);
        EXPECT_EQ(commented.rowDeltas, song.rowDeltas);
    }
}

TEST(SongFile, TablesThatDisagreeWithTheirCountsAreRefused) {
    SongBuffers song = testing::encode(minimalSong({note(0, 60, 100, 4)}));
    // Each copy changes one table's length or count, so the validator's check of that table alone
    // is tested.
    SongBuffers shortened = song;
    shortened.parameterValues.pop_back();
    EXPECT_NE(validateSong(shortened.tables()).find("parameterValues"), std::string::npos);
    SongBuffers extra = song;
    extra.noteKeys.push_back(60);
    EXPECT_NE(validateSong(extra.tables()).find("noteKeys"), std::string::npos);
    SongBuffers counts = song;
    counts.buildCounts[0] = 200;
    EXPECT_FALSE(validateSong(counts.tables()).empty());
}

TEST(SongFile, ANumberBeyondRangeIsReportedByItsPlace) {
    std::string text = minimalSong().dump(1);
    // The first "0.2" in the dumped text is tracks[0].settings[1]; 1e309 is beyond the range of a
    // double.
    text.replace(text.find("0.2"), 3, "1e309");
    SongBuffers buffers;
    std::string error;
    EXPECT_FALSE(encodeSongJson(text, buffers, error));
    EXPECT_NE(error.find("tracks[0].settings[1]: the number 1e309 is too large"), std::string::npos) << error;
    EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
}

TEST(SongFile, HugeListsAreRefusedBeforeTheyTakeTheMemory) {
    // About 2.1 million numbers: each would cost the document dozens of bytes.
    std::string numbers(4'200'000, '0');
    for (std::size_t i = 1; i < numbers.size(); i += 2) {
        numbers[i] = ',';
    }
    // The final character would be a trailing comma, so it is turned into a digit.
    numbers.back() = '0';
    json song = minimalSong();
    std::string text = song.dump();
    // The padding goes before "tempo", so the list is read before any known field.
    text.insert(text.find("\"tempo\""), "\"padding\": [" + numbers + "], ");
    SongBuffers buffers;
    std::string error;
    EXPECT_FALSE(encodeSongJson(text, buffers, error));
    EXPECT_NE(error.find("more than 2000000 values"), std::string::npos) << error;
}

#ifndef _WIN32
// Pipes and devices as Linux has them.
TEST(SongFile, OnlyRegularFilesOfBoundedSizeAreRead) {
    namespace fs = std::filesystem;
    const fs::path directory = fs::path(TONEGRAPH_TEST_TMP) / "song-files";
    // Clearing the directory first lets a rerun create the fifo again, since mkfifo fails when the
    // path exists.
    fs::remove_all(directory);
    fs::create_directories(directory / "folder.json");
    const fs::path fifo = directory / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = directory / "huge.json";
    std::ofstream(huge).put(' ');
    // One byte over the limit is enough to be refused by size.
    fs::resize_file(huge, kMaxSongFileBytes + 1); // sparse: nothing is written
    const std::pair<fs::path, std::string> cases[] = {
        {directory / "folder.json", "is a directory, not a song file"},
        // A pipe with no writer would block the open for ever; a device may never end.
        {fifo, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {huge, "larger than 64 MiB; a song file is far smaller"},
        {directory / "missing.json", "cannot be read (No such file or directory)"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path.string());
        SongBuffers buffers;
        std::string error;
        EXPECT_FALSE(loadSongFile(path.string(), buffers, error));
        // Each error is the path, a colon and the reason, with nothing else.
        EXPECT_EQ(error, path.string() + ": " + reason);
    }
}
#endif

TEST(SongFile, LoadingNamesTheFile) {
    const std::string path = std::string(TONEGRAPH_TEST_TMP) + "/bad-song.json";
    std::filesystem::create_directories(TONEGRAPH_TEST_TMP);
    json song = minimalSong();
    // Slot 12 is empty in minimalSong, so the file parses but fails validation.
    song["tracks"][3]["instrumentAudio"][1]["connections"][0]["from"] = 12;
    std::ofstream(path) << song.dump();
    SongBuffers buffers;
    std::string error;
    EXPECT_FALSE(loadSongFile(path, buffers, error));
    EXPECT_EQ(error, path + ": track 3, instrument audio slot 29: connection from empty slot 12");
    // A missing file gives the system's error text in parentheses after the path.
    EXPECT_FALSE(loadSongFile(path + ".missing", buffers, error));
    EXPECT_EQ(error, path + ".missing: cannot be read (No such file or directory)");
}

} // namespace
} // namespace tonegraph
