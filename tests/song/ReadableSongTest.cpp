/*
 * Tests the readable song form, in which a song is written with track and pattern names, module
 * ids, note names and rows. It must compile, through readableToNumeric and encodeSongJson, to the
 * same tables as a numeric song written out by hand. Every fault must be reported in the song's
 * own terms, naming its track, module, pattern and event. kReadableSong is the base that each test
 * parses afresh and changes; numericEquivalent spells out what it must compile to. Further tests
 * cover the added silent pattern, line and column on faults, the song check's messages through
 * loadSongFile, and the numbers of note names.
 */
#include "song/ReadableSong.h"
#include "TestSongs.h"

#include "song/SongFile.h"
#include "song/SongValidator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tonegraph {
namespace {

using nlohmann::json;
using testing::expectSameTables;

// Two tracks, three patterns (one empty), two order positions: every kind of name the form has.
const char* const kReadableSong = R"({
  "tempo": 120,
  "tracks": [
    {
      "name": "lead",
      "settings": {"mode": "mono", "glideTime": 0.05},
      "voiceAudio": [
        {"id": "osc", "kind": "analogOscillator", "slot": 2, "parameters": {"waveform": "sawtooth"}},
        {"id": "filter", "kind": "filter", "slot": 3, "from": "osc", "parameters": {"type": "highPass", "cutoff": 60, "peakShape": 0.5}},
        {"id": "amp", "kind": "gain", "from": "filter", "parameters": {"levelDb": -6}},
        {"kind": "mixer", "slot": "output",
         "connections": [{"from": "amp", "input": "in2"}, {"from": 3, "input": 2, "output": "out"}]}
      ],
      "instrumentAudio": [
        {"id": "input", "kind": "voiceInput"},
        {"id": "pan", "kind": "pan", "from": "input", "parameters": {"centreLaw": -3}},
        {"kind": "gain", "slot": "output", "from": "pan"}
      ],
      "instrumentControl": [
        {"id": "wobble", "kind": "lfo", "parameters": {"waveform": "triangle", "rate": 2}, "routes": [{"to": "pan.position", "amount": 0.5}]}
      ],
      "voiceControl": [
        {"kind": "lfo", "parameters": {"waveform": 0, "rate": 5}, "connections": [{"from": "wobble", "input": "am"}],
         "routes": [{"to": "filter.cutoff", "amount": 12}, {"target": 4002, "amount": 1}]}
      ]
    },
    {"name": "bass", "voiceAudio": [{"id": "osc", "kind": "analogOscillator", "parameters": {"waveform": "pulse"}},
                                    {"kind": "gain", "slot": "output", "from": "osc"}],
                     "instrumentAudio": [{"id": "in", "kind": "voiceInput"}, {"kind": "gain", "slot": "output", "from": "in"}]}
  ],
  "patterns": [
    {"name": "riff", "events": [
      {"row": 4, "note": "C4", "length": 2},
      {"row": 0, "note": "A4", "velocity": 90, "length": 4},
      {"row": 4, "set": "filter.cutoff", "value": 72},
      {"row": 8, "set": "settings.glideTime", "value": 0.1},
      {"row": 9, "set": "controllerA", "value": 0.5},
      {"row": 20, "address": 1001010, "value": 1},
      {"row": 20, "note": "Db-1", "velocity": 1, "length": 1},
      {"row": 21, "set": "filter.type", "value": "bandPass"},
      {"row": 22, "set": "settings.mode", "value": "poly"}
    ]},
    {"name": "rest"},
    {"name": "bassline", "events": [{"row": 0, "note": 36, "length": 64}, {"row": 16, "note": "F#2", "length": 8}]}
  ],
  "order": [
    {"play": {"lead": "riff", "bass": "bassline"}},
    {"rows": 32, "play": {"bass": "bassline"}}
  ]
})";

// The same song written out by hand in the numeric form: every parameter list whole, with the
// declared defaults where the readable song leaves a value out.
json numericEquivalent() {
    // Tracks the readable song does not list must come out like this: default settings, and the
    // empty pattern "rest" (index 1) at both order positions.
    const json silentTrack = {{"settings", {0, 0, 0.5, 128, 1}}, {"order", {1, 1}}};
    json tracks = json::array();
    // Lead: mode "mono" becomes 1 in settings. Modules without a slot take the one after the one
    // before (amp 4), and "output" becomes 32 in voiceAudio and 29 in instrumentAudio. "from"
    // becomes input 0 and output 0, and "in2" becomes input 1. instrumentControl and voiceControl
    // share "control", with the voice side from slot 16. The route "pan.position" gives target
    // 1001001, and "filter.cutoff" gives 3001. The order {0, 1} has the lead play "riff", then
    // "rest" where position 1 leaves it out.
    tracks.push_back({
        {"name", "lead"},
        {"settings", {1, 0.05, 0.5, 128, 1}},
        {"voiceAudio",
         {{{"slot", 2}, {"type", 0}, {"parameters", {0, 0, 0, 0.5, 0, 0, 0}}},
          {{"slot", 3},
           {"type", 1},
           {"parameters", {1, 1, 60, 0, 0.5, 1}},
           {"connections", {{{"input", 0}, {"from", 2}, {"output", 0}}}}},
          {{"slot", 4},
           {"type", 5},
           {"parameters", {-6}},
           {"connections", {{{"input", 0}, {"from", 3}, {"output", 0}}}}},
          {{"slot", 32},
           {"type", 3},
           {"parameters", {0, 0, 0, 0}},
           {"connections",
            {{{"input", 1}, {"from", 4}, {"output", 0}}, {{"input", 2}, {"from", 3}, {"output", 0}}}}}}},
        {"instrumentAudio",
         {{{"slot", 0}, {"type", 4}},
          {{"slot", 1},
           {"type", 6},
           {"parameters", {0.5, -3}},
           {"connections", {{{"input", 0}, {"from", 0}, {"output", 0}}}}},
          {{"slot", 29},
           {"type", 5},
           {"parameters", {0}},
           {"connections", {{{"input", 0}, {"from", 1}, {"output", 0}}}}}}},
        {"control",
         {{{"slot", 0},
           {"type", 0},
           {"parameters", {1, 0, 2, 1, 0, 0, 0, 0}},
           {"routes", {{{"target", 1001001}, {"amount", 0.5}}}}},
          {{"slot", 16},
           {"type", 0},
           {"parameters", {0, 0, 5, 1, 0, 0, 0, 0}},
           {"connections", {{{"input", 1}, {"from", 0}, {"output", 0}}}},
           {"routes", {{{"target", 3001}, {"amount", 12}}, {{"target", 4002}, {"amount", 1}}}}}}},
        {"order", {0, 1}},
    });
    // Bass plays "bassline" (pattern 2) at both positions, and "pulse" is waveform 1.
    tracks.push_back({{"name", "bass"},
                      {"settings", {0, 0, 0.5, 128, 1}},
                      {"voiceAudio",
                       {{{"slot", 0}, {"type", 0}, {"parameters", {1, 0, 0, 0.5, 0, 0, 0}}},
                        {{"slot", 32},
                         {"type", 5},
                         {"parameters", {0}},
                         {"connections", {{{"input", 0}, {"from", 0}, {"output", 0}}}}}}},
                      {"instrumentAudio",
                       {{{"slot", 0}, {"type", 4}},
                        {{"slot", 29},
                         {"type", 5},
                         {"parameters", {0}},
                         {"connections", {{{"input", 0}, {"from", 0}, {"output", 0}}}}}}},
                      {"order", {2, 2}}});
    // The numeric form lists every track, so the rest up to kTrackCount are filled with the silent
    // track.
    for (int t = 2; t < kTrackCount; ++t) {
        tracks.push_back(silentTrack);
    }
    const auto note = [](int delta, int key, int velocity, int length) {
        return json{{"delta", delta}, {"key", key}, {"velocity", velocity}, {"length", length}};
    };
    const auto change = [](int delta, int address, double value) {
        return json{{"delta", delta}, {"address", address}, {"value", value}};
    };
    // Events are ordered by row, and equal rows keep their written order; each delta is the row
    // minus the row of the event before. Row 9 to row 20 gives 11. The C4 note without a velocity
    // gets 100. The "filter.cutoff" set becomes address 3030, unlike its route target 3001.
    // "bandPass" becomes 2, and "poly" becomes 0.
    const json riff = {note(0, 69, 90, 4),      note(4, 60, 100, 2),     change(0, 3030, 72),
                       change(4, 3000020, 0.1), change(1, 4000010, 0.5), change(11, 1001010, 1),
                       note(0, 1, 1, 1),        change(1, 3010, 2),      change(1, 3000010, 0)};
    // The numeric 36 passes through as it is, and "F#2" gives 42.
    const json bassline = {note(0, 36, 100, 64), note(16, 42, 100, 8)};
    // The readable song gives no silenceThreshold and no rows for position 0, so 5e-05 and 64 are
    // what those must default to for the tables to match.
    return {{"tempo", 120},
            {"silenceThreshold", 5e-05},
            {"orderLengths", {64, 32}},
            {"tracks", tracks},
            {"patterns", {riff, json::array(), bassline}}};
}

// EXPECT rather than ASSERT, so a failed encode is recorded while the test still compares what
// came out.
SongBuffers encodeText(const std::string& text) {
    SongBuffers song;
    std::string error;
    EXPECT_TRUE(encodeSongJson(text, song, error)) << error;
    return song;
}

TEST(ReadableSong, CompilesToTheTablesOfItsNumericEquivalent) {
    // isReadableSong must tell the two forms apart, while encodeSongJson takes either.
    ASSERT_TRUE(isReadableSong(json::parse(kReadableSong)));
    ASSERT_FALSE(isReadableSong(numericEquivalent()));
    const SongBuffers readable = encodeText(kReadableSong);
    const SongBuffers numeric = encodeText(numericEquivalent().dump());
    expectSameTables(readable, numeric);
    // An empty string from validateSong means the song check found nothing.
    EXPECT_EQ(validateSong(readable.tables()), "");
}

// Where a track plays nothing and the song has no empty pattern, one is added after the others.
TEST(ReadableSong, TracksThatPlayNothingGetAnAddedSilentPattern) {
    // Erasing "rest" leaves no empty pattern, so "bassline" moves to index 1 and the compiler adds
    // a silent pattern after it, at index 2.
    json song = json::parse(kReadableSong);
    song["patterns"].erase(1);
    json numeric = numericEquivalent();
    numeric["patterns"].erase(1);
    numeric["patterns"].push_back(json::array());
    for (json& track : numeric["tracks"]) {
        for (json& pattern : track["order"]) {
            // Remaps the order to match: riff stays 0, the old "rest" (1) becomes the added
            // silence (2), and bassline (2) becomes 1.
            pattern = pattern == 0 ? 0 : pattern == 1 ? 2 : 1;
        }
    }
    json translated;
    std::string error;
    ASSERT_TRUE(readableToNumeric(song, translated, error)) << error;
    EXPECT_EQ(translated["patterns"].size(), 3u);
    expectSameTables(encodeText(song.dump()), encodeText(numeric.dump()));
}

// One fault: change edits a freshly parsed kReadableSong, and message need only appear somewhere
// in the error, since a context prefix may come before it.
struct BadSong {
    const char* what;
    std::function<void(json&)> change;
    std::string message; // expected within the error
};

TEST(ReadableSong, EveryFaultIsToldInTheSongsOwnTerms) {
    // These helpers return references into the song, so each case edits it in place.
    const auto lead = [](json& s) -> json& { return s["tracks"][0]; };
    const auto voice = [&](json& s) -> json& { return lead(s)["voiceAudio"]; };
    const auto riff = [](json& s) -> json& { return s["patterns"][0]["events"]; };
    const BadSong cases[] = {
        {"unknown field", [&](json& s) { voice(s)[1]["paramaters"] = voice(s)[1]["parameters"]; },
         R"(track "lead", voiceAudio module "filter": unknown field "paramaters"; did you mean "parameters"?)"},
        {"unknown root field without a near name", [](json& s) { s["speed"] = 3; },
         R"(song: unknown field "speed" (known fields: tempo, silenceThreshold, tracks, patterns, order))"},
        {"setting in the wrong case", [&](json& s) { lead(s)["settings"]["glidetime"] = 1; },
         R"(track "lead", settings: unknown field "glidetime"; did you mean "glideTime"?)"},
        {"misspelt kind", [&](json& s) { voice(s)[1]["kind"] = "filtr"; },
         R"(voiceAudio module "filter": unknown kind "filtr"; did you mean "filter"?)"},
        {"kind of another list", [&](json& s) { voice(s)[1]["kind"] = "lfo"; },
         R"(kind "lfo" belongs in instrumentControl or voiceControl, not in voiceAudio)"},
        {"missing parameter without default", [&](json& s) { voice(s)[1]["parameters"].erase("cutoff"); },
         R"(track "lead", voiceAudio module "filter": missing parameter "cutoff" (kind "filter" must be given: cutoff, peakShape))"},
        {"unknown parameter", [&](json& s) { voice(s)[1]["parameters"]["cutof"] = 1; },
         R"(kind "filter" has no parameter "cutof"; did you mean "cutoff"?)"},
        {"misspelt choice", [&](json& s) { voice(s)[1]["parameters"]["type"] = "hipass"; },
         R"(parameter "type": "hipass" is not one of its choices; did you mean "highPass"?)"},
        {"name for a parameter without choices",
         [&](json& s) { voice(s)[1]["parameters"]["cutoff"] = "high"; },
         R"(parameter "cutoff" takes a number, not "high")"},
        {"value outside the range", [&](json& s) { voice(s)[1]["parameters"]["cutoff"] = 300; },
         R"(voiceAudio module "filter": parameter "cutoff" 300 is outside -128..256)"},
        {"route to a parameter no route moves",
         [&](json& s) { lead(s)["voiceControl"][0]["routes"][0]["to"] = "filter.type"; },
         R"(voiceControl module 0 (lfo), route 0: "type" of kind "filter" cannot be moved by a route; it can: )"
         "cutoff, bandwidthOctaves, peakGainDb, peakShape"},
        {"route to a missing module",
         [&](json& s) { lead(s)["voiceControl"][0]["routes"][0]["to"] = "filtre.cutoff"; },
         R"(track "lead" has no module "filtre"; did you mean "filter"?)"},
        {"route from a voice to the instrument's patch",
         [&](json& s) { lead(s)["voiceControl"][0]["routes"][0]["to"] = "pan.position"; },
         "a voiceControl module cannot move instrumentAudio modules"},
        {"route from an audio module", [&](json& s) { voice(s)[2]["routes"] = json::array(); },
         R"(voiceAudio module "amp": only control modules have routes)"},
        {"connection from a missing module", [&](json& s) { voice(s)[2]["from"] = "filtre"; },
         R"(track "lead", voiceAudio module "amp": track "lead" has no module "filtre"; did you mean "filter"?)"},
        {"connection from a later module", [&](json& s) { voice(s)[1]["from"] = "amp"; },
         R"("amp" (slot 4) comes after this module (slot 3))"},
        {"connection from another patch", [&](json& s) { voice(s)[2]["from"] = "pan"; },
         R"("pan" is in instrumentAudio; a voiceAudio module takes from voiceAudio modules only)"},
        {"unknown input name", [&](json& s) { voice(s)[3]["connections"][0]["input"] = "in5"; },
         R"(kind "mixer" has no input "in5"; did you mean "in1"?)"},
        {"input beyond the kind's", [&](json& s) { voice(s)[3]["connections"][0]["input"] = 4; },
         R"(input 4: kind "mixer" has 4 inputs)"},
        {"from and connections both", [&](json& s) { voice(s)[3]["from"] = "amp"; },
         R"("from" is short for "connections")"},
        {"output module not last",
         [&](json& s) {
             // A gain pushed after the mixer leaves the "output" module no longer last. The mixer
             // has no id, so it is named by its place and kind.
             voice(s).push_back({{"kind", "gain"}});
         },
         R"(voiceAudio module 3 (mixer): the "output" module must be the last of voiceAudio)"},
        {"slots that go back", [&](json& s) { voice(s)[2]["slot"] = 2; },
         R"(voiceAudio module "amp": slot 2 after slot 3; slots must increase through the list)"},
        {"slot beyond the list", [&](json& s) { lead(s)["instrumentControl"][0]["slot"] = 16; },
         R"(instrumentControl module "wobble": slot 16 is not a whole number 0..15)"},
        {"duplicate id", [&](json& s) { lead(s)["instrumentControl"][0]["id"] = "amp"; },
         R"(instrumentControl module "amp": id "amp" is taken by voiceAudio module 2 of the track)"},
        {"reserved id", [&](json& s) { voice(s)[1]["id"] = "settings"; }, R"(id "settings" is reserved)"},
        {"id that is no name", [&](json& s) { voice(s)[1]["id"] = "2nd"; },
         R"(id "2nd" must be letters, digits and _ (not a digit first))"},
        {"voice input missing", [&](json& s) { lead(s)["instrumentAudio"].erase(0); },
         R"(slot 0 of instrumentAudio holds the voice input; begin the list with {"kind": "voiceInput"})"},
        {"voice input not first",
         [&](json& s) {
             // After the swap the voice input is second; pan is given slot 1 explicitly.
             json& chain = lead(s)["instrumentAudio"];
             std::swap(chain[0], chain[1]);
             chain[0]["slot"] = 1;
         },
         "the voice input takes slot 0, so it comes first in instrumentAudio"},
        {"mode by a wrong name", [&](json& s) { lead(s)["settings"]["mode"] = "mon"; },
         R"(track "lead", settings: mode: "mon" is neither "poly" nor "mono"; did you mean "mono"?)"},
        {"glide shape out of range", [&](json& s) { lead(s)["settings"]["glideShape"] = 0; },
         R"(track "lead", settings: glideShape 0 must be above 0 and at most 1)"},
        {"duplicate track name", [](json& s) { s["tracks"][1]["name"] = "lead"; },
         R"(track 1: the name "lead" is taken by an earlier track)"},
        {"fifteen tracks",
         [](json& s) {
             // This adds 13 single-letter tracks named "c" to "o", so the names never clash with
             // "lead" or "bass". That makes 15 tracks, one more than the 14 the message allows.
             for (int t = 2; t < 15; ++t) {
                 s["tracks"].push_back({{"name", std::string(1, static_cast<char>('a' + t))}});
             }
         },
         "tracks: 15 tracks; the song has 14"},
        {"unknown pattern in the order", [](json& s) { s["order"][0]["play"]["lead"] = "rif"; },
         R"(order position 0: no pattern "rif"; did you mean "riff"?)"},
        {"unknown track in the order", [](json& s) { s["order"][1]["play"]["bas"] = "riff"; },
         R"(order position 1: no track "bas"; did you mean "bass"?)"},
        {"order rows 0", [](json& s) { s["order"][1]["rows"] = 0; },
         "order position 1: rows 0 is not a whole number 1..65535"},
        {"no order", [](json& s) { s.erase("order"); }, R"(song: missing field "order")"},
        {"duplicate pattern name", [](json& s) { s["patterns"][2]["name"] = "riff"; },
         R"(pattern 2: the name "riff" is taken by an earlier pattern)"},
        {"note name", [&](json& s) { riff(s)[0]["note"] = "H4"; },
         R"(pattern "riff", event 0: note "H4" is not a note)"},
        {"note above G9", [&](json& s) { riff(s)[0]["note"] = "G#9"; }, "is note 128, outside 0..127"},
        {"note without length", [&](json& s) { riff(s)[0].erase("length"); },
         R"(pattern "riff", event 0: missing field "length")"},
        {"velocity 128", [&](json& s) { riff(s)[1]["velocity"] = 128; },
         R"(pattern "riff", event 1: velocity 128 is not a whole number 0..127)"},
        {"event of two kinds", [&](json& s) { riff(s)[0]["set"] = "filter.cutoff"; },
         R"(pattern "riff", event 0: an event has one of "note", "set" and "address")"},
        {"note field in a change", [&](json& s) { riff(s)[2]["length"] = 2; },
         R"(pattern "riff", event 2: unknown field "length")"},
        {"note gap over 255 rows",
         [](json& s) {
             // Row 256 lies 256 rows after the note at row 0, one more than the 255 rows a note
             // may follow the one before it.
             s["patterns"][2]["events"][1]["row"] = 256;
             s["order"][1]["rows"] = 300;
         },
         R"(pattern "bassline", event 1: row 256 lies 256 rows after the event before it (row 0); a note )"
         "may lie at most 255 rows after the one before it"},
        {"set of an unknown parameter", [&](json& s) { riff(s)[2]["set"] = "filter.cutof"; },
         R"(module "filter" of kind "filter" has no parameter "cutof"; did you mean "cutoff"?)"},
        {"set of an unknown setting", [&](json& s) { riff(s)[3]["set"] = "settings.glideTme"; },
         R"(no setting "glideTme"; did you mean "glideTime"?)"},
        {"controller beyond 1", [&](json& s) { riff(s)[4]["value"] = 2; },
         "controllerA value 2 must be from 0 to 1"},
        {"set in a pattern two tracks read differently",
         [](json& s) {
             // Bass gains a filter at slot 7, so "filter.cutoff" means address 3030 in the lead
             // but 7030 in the bass. Bass then plays "riff" at position 1 while the lead plays it
             // at position 0.
             s["tracks"][1]["voiceAudio"] = json::parse(R"([{"id": "filter", "kind": "filter", "slot": 7,
                 "parameters": {"cutoff": 0, "peakShape": 0}}, {"kind": "gain", "slot": "output", "from": "filter"}])");
             s["order"][1]["play"]["bass"] = "riff";
         },
         R"(pattern "riff", event 2: "filter.cutoff" sets address 3030 to 72 in track "lead" but address 7030 )"
         R"(to 72 in track "bass"; a pattern played by several tracks must set the same in each)"},
        {"set in a pattern no track plays", [](json& s) { s["order"][0]["play"].erase("lead"); },
         R"(pattern "riff", event 2: no track plays "riff", so "set" names no track's module)"},
        {"set of a module the playing track lacks",
         [](json& s) {
             // Only bass plays "riff" now, and bass has no module "filter", so the set names
             // nothing on the track that plays it.
             s["order"][0]["play"]["lead"] = "rest";
             s["order"][0]["play"]["bass"] = "riff";
         },
         R"(pattern "riff", event 2 (played by track "bass"): track "bass" has no module "filter")"},
        {"numeric song without its order lengths",
         [](json& s) {
             // An "order" list on a track makes the song look numeric, but without "orderLengths"
             // it is read as readable, where a track has no "order" field.
             s["tracks"][1]["order"] = {0, 0};
         },
         R"(track "bass": unknown field "order")"},
    };
    for (const BadSong& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh parse, so one case's fault never carries into the next.
        json song = json::parse(kReadableSong);
        c.change(song);
        SongBuffers buffers;
        std::string error;
        EXPECT_FALSE(encodeSongJson(song.dump(), buffers, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// A song that looks numeric but has no "orderLengths" is read as readable; the message says so.
TEST(ReadableSong, ANumericSongWithoutOrderLengthsIsToldWhyItIsReadAsReadable) {
    json song = json::parse(kReadableSong);
    // The same change as the last bad case; readableToNumeric adds the reason the song was read as
    // readable.
    song["tracks"][1]["order"] = {0, 0};
    json numeric;
    std::string error;
    EXPECT_FALSE(readableToNumeric(song, numeric, error));
    EXPECT_NE(error.find("(the song has no \"orderLengths\", so it is read in the readable form)"),
              std::string::npos)
        << error;
}

TEST(ReadableSong, FaultsCarryTheirLineAndColumnAndCommentsAreAllowed) {
    // A song with one track and no patterns, with a line comment and a block comment, which
    // encodeSongJson must accept.
    const std::string text = "// a song\n"
                             "{\n"
                             "  \"tempo\": 120, /* four rows a beat */\n"
                             "  \"tracks\": [{\"name\": \"lead\",\n"
                             "    \"voiceAudio\": [{\"kind\": \"gain\", \"slot\": \"output\",\n"
                             "                    \"paramaters\": {}}]}],\n"
                             "  \"order\": [{\"rows\": 4}]\n"
                             "}\n";
    SongBuffers song;
    std::string error;
    EXPECT_FALSE(encodeSongJson(text, song, error));
    EXPECT_EQ(error,
              "line 6, column 21, track \"lead\", voiceAudio module 0 (gain): unknown field \"paramaters\"; "
              "did you mean \"parameters\"?");

    std::string fixed = text;
    fixed.replace(fixed.find("paramaters"), 10, "parameters");
    // With only the misspelling mended, the same text compiles, so the earlier refusal came from
    // that field alone.
    EXPECT_TRUE(encodeSongJson(fixed, song, error)) << error;

    std::string wrongValue = fixed;
    wrongValue.replace(wrongValue.find("\"rows\": 4"), 9, "\"rows\": -4");
    EXPECT_FALSE(encodeSongJson(wrongValue, song, error));
    EXPECT_EQ(error, "line 7, column 22, order position 0: rows -4 is not a whole number 1..65535");
}

// What only the song check finds is told by its numbers, and for a readable song by the names too.
TEST(ReadableSong, TheSongChecksMessagesNameTracksAndPatterns) {
    json song = json::parse(kReadableSong);
    // Positions last 64 and 32 rows, so the song has 96 rows and its last is 95. Bass plays
    // "bassline" at position 1 from row 64, so a note at row 32 falls at row 96.
    song["patterns"][2]["events"][1]["row"] = 32; // 64 + 32 lies past the song's 96 rows
    const std::string path = std::string(TONEGRAPH_TEST_TMP) + "/late-note.json";
    // The song is written to a file so that loadSongFile runs the song check, whose message starts
    // with the path.
    std::filesystem::create_directories(TONEGRAPH_TEST_TMP);
    std::ofstream(path) << song.dump(2);
    SongBuffers buffers;
    std::string error;
    EXPECT_FALSE(loadSongFile(path, buffers, error));
    // The check gives track and pattern numbers, each followed by its readable name in
    // parentheses.
    EXPECT_EQ(error, path +
                         ": track 1 (\"bass\"), order position 1: pattern 2 (\"bassline\") has a note-on in "
                         "row 96, after the song's last row 95");
}

// The readable form's notes as the tables hold them: C4 is 60, A4 69, C-1 0, G9 127.
TEST(ReadableSong, NoteNamesGiveTheirNumbers) {
    // Octaves start at C-1 = 0, so C4 = 60. A flat can cross down an octave (Cb4 = 59) and a sharp
    // up one (B#3 = 60), and a lowercase letter is read too. Cb-1 would be -1, so a negative key
    // marks a name that must be refused; a plain number passes through.
    const std::pair<json, int> cases[] = {{"C4", 60},  {"A4", 69},  {"C-1", 0},   {"G9", 127},
                                          {"C#4", 61}, {"Db4", 61}, {"B3", 59},   {"Cb4", 59},
                                          {"a4", 69},  {"B#3", 60}, {"Cb-1", -1}, {64, 64}};
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name.dump());
        // A song with no tracks, one pattern and one position of 4 rows is enough for
        // readableToNumeric to translate a single note.
        json song = {
            {"tempo", 120},
            {"patterns", {{{"name", "p"}, {"events", {{{"row", 0}, {"note", name}, {"length", 1}}}}}}},
            {"order", {{{"rows", 4}}}}};
        json numeric;
        std::string error;
        const bool translated = readableToNumeric(song, numeric, error);
        if (key < 0) {
            EXPECT_FALSE(translated);
            EXPECT_NE(error.find("outside 0..127"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(translated) << error;
        // The one note is the first event of pattern 0, so its key shows the name's number.
        EXPECT_EQ(numeric["patterns"][0][0]["key"], key);
    }
}

} // namespace
} // namespace tonegraph
