#include "song/ReadableWriter.h"
#include "TestSongs.h"
#include "engine/ModuleFactory.h"
#include "song/JsonReader.h"
#include "song/ReadableSong.h"
#include "song/SongFile.h"
#include "song/SongValidator.h"
#include "song/Synth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tonegraph {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::expectSameTables;

std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

json parse(const std::string& text) {
    json document;
    std::string error;
    JsonLimits limits;
    limits.allowComments = true;
    EXPECT_TRUE(readJson(text, document, error, limits)) << error;
    return document;
}

// The tables of a song text of either form, which must pass the song check.
SongBuffers tablesOf(const std::string& text) {
    SongBuffers song;
    std::string error;
    EXPECT_TRUE(encodeSongJson(text, song, error)) << error;
    EXPECT_EQ(validateSong(song.tables()), "");
    return song;
}

std::string readableText(const json& numeric) {
    std::string text;
    std::string error;
    EXPECT_TRUE(numericToReadableText(numeric, text, error)) << error;
    return text;
}

// The numeric song with every module's parameter list made complete with zeros, as the readable
// form writes a short list.
json withCompleteLists(json song) {
    for (json& track : song["tracks"]) {
        for (const char* list : {"voiceAudio", "instrumentAudio", "control"}) {
            if (!track.contains(list)) {
                continue;
            }
            for (json& entry : track[list]) {
                const int slot = entry["slot"].get<int>();
                const ModuleTable table = std::string(list) == "voiceAudio" ? ModuleTable::VoiceAudio
                                          : std::string(list) == "instrumentAudio"
                                              ? ModuleTable::InstrumentAudio
                                          : slot < 16 ? ModuleTable::InstrumentControl
                                                      : ModuleTable::VoiceControl;
                const ModuleKindInfo* kind = findModuleKind(table, entry["type"].get<int>());
                json& parameters = entry["parameters"];
                if (parameters.is_null()) {
                    parameters = json::array();
                }
                while (static_cast<int>(parameters.size()) < kind->indexCount()) {
                    parameters.push_back(0);
                }
            }
        }
    }
    return song;
}

std::vector<std::int16_t> renderWhole(const SongBuffers& song) {
    Synth synth(song.tables());
    std::vector<std::int16_t> samples;
    std::int16_t block[kBlockFrames * 2];
    while (synth.isRunning()) {
        synth.renderBlock(block);
        samples.insert(samples.end(), block, block + kBlockFrames * 2);
    }
    return samples;
}

const std::string kSource = TONEGRAPH_SOURCE_DIR;
const char* const kNumericSongs[] = {"/tests/songs/song.numeric.json", "/tests/songs/demo.numeric.json",
                                     "/tests/songs/short.json"};

// The converter's promise: the readable text compiles to the numeric song's tables, byte for byte
// (short parameter lists completed with zeros); and read back into the numeric form and written
// again, it comes out as it was.
TEST(ReadableWriter, NumericToReadableGivesTheSameTablesAndIsStable) {
    for (const char* song : kNumericSongs) {
        SCOPED_TRACE(song);
        const json numeric = parse(readText(kSource + song));
        ASSERT_FALSE(isReadableSong(numeric));
        const std::string readable = readableText(numeric);
        ASSERT_TRUE(isReadableSong(parse(readable)));
        expectSameTables(tablesOf(readable), tablesOf(withCompleteLists(numeric).dump()));

        json again;
        std::string error;
        ASSERT_TRUE(readableToNumeric(parse(readable), again, error)) << error;
        EXPECT_EQ(readableText(again), readable);
    }
}

// A parameter the numeric list leaves out is never sent to the module, which then works as with
// 0: the readable form's zeros play the same samples. The song's positions 16 to 18, where the
// tracks with short lists (an instrument filter of 5 and one of 3 values, a shaper of 3, the
// output gains of 1) all play.
TEST(ReadableWriter, ShortParameterListsCompletedWithZerosPlayTheSameSamples) {
    json numeric = parse(readText(kSource + "/tests/songs/song.numeric.json"));
    numeric["orderLengths"] = {64, 64, 64};
    for (json& track : numeric["tracks"]) {
        track["order"] = json::array({track["order"][16], track["order"][17], track["order"][18]});
        // Every list cut short: trailing zeros are left unsent, down to the last value the song
        // must set.
        const auto shorten = [](json& entry, ModuleTable table) {
            const ModuleKindInfo* info = findModuleKind(table, entry["type"].get<int>());
            ASSERT_NE(info, nullptr);
            std::size_t mustSet = 0;
            for (const ParameterSpec& spec : info->parameters) {
                mustSet =
                    spec.required || !spec.hasDefault ? std::max<std::size_t>(mustSet, spec.index) : mustSet;
            }
            json& values = entry["parameters"];
            while (values.is_array() && values.size() > mustSet && values.back() == 0) {
                values.erase(values.size() - 1);
            }
        };
        for (json& entry : track["voiceAudio"]) {
            shorten(entry, ModuleTable::VoiceAudio);
        }
        for (json& entry : track["instrumentAudio"]) {
            shorten(entry, ModuleTable::InstrumentAudio);
        }
        for (json& entry : track["control"]) {
            shorten(entry, entry["slot"].get<int>() < 16 ? ModuleTable::InstrumentControl
                                                         : ModuleTable::VoiceControl);
        }
    }
    const SongBuffers original = tablesOf(numeric.dump());
    const SongBuffers readable = tablesOf(readableText(numeric));
    ASSERT_GT(readable.parameterValues.size(), original.parameterValues.size());
    EXPECT_TRUE(renderWhole(readable) == renderWhole(original));
}

json module(int slot, int type, json parameters, json connections = json::array(), json routes = nullptr) {
    json entry = {{"slot", slot}, {"type", type}, {"parameters", std::move(parameters)}};
    if (!connections.empty()) {
        entry["connections"] = std::move(connections);
    }
    if (!routes.is_null()) {
        entry["routes"] = std::move(routes);
    }
    return entry;
}

json connection(int from, int input = 0) {
    return {{"input", input}, {"from", from}, {"output", 0}};
}

json change(int delta, int address, double value) {
    return {{"delta", delta}, {"address", address}, {"value", value}};
}

// A small song that holds each case the converter names or leaves out.
json handWrittenSong() {
    const json oscillator = module(0, 0, {1, 0, 0, 0.5, 0, 0, 0}); // waveform 1: pulse
    const json outputs = json::array({module(0, 4, json::array()), module(29, 5, {0}, {connection(0)})});
    json lead = {
        {"name", "lead"},
        {"settings", {1, 0.2, 0.5, 128, 1}},
        {"voiceAudio",
         {oscillator, module(1, 1, {0, 2, 60, 0, 1, 1}, {connection(0)}), // slope 2: 24dB
          module(5, 1, {0, 1.5, 70, 0, 1, 1}, {connection(1)}),           // slope 1.5, no choice
          module(6, 6, {0.25, 2}, {connection(5)}),
          module(32, 3, {0, 0, 0, 0}, {connection(6), connection(1, 2)})}},
        {"instrumentAudio",
         {module(0, 4, json::array()),
          module(1, 1, {0, 1, 80, 0, 0.5}, {connection(0)}), // short: bandwidthOctaves left out
          module(29, 5, {0}, {connection(1)})}},
        {"control",
         {module(0, 0, {0, 0, 2, 1, 0, 0, 0, 0}, json::array(), {{{"target", 1001}, {"amount", 0.1}}}),
          module(1, 3, json::array()), // controller A
          module(20, 1, {0, 1, 0, 0, 0.01, 0.2, 0, 0.1, 0, 0, 0.5, 0.5, 0.5, 0, 0}, json::array(),
                 {{{"target", 5001}, {"amount", 12}}})}},
        {"order", {1, 2}},
    };
    // No name; at slot 1 a pan where the lead has its filter.
    json pad = {
        {"voiceAudio",
         {oscillator, module(1, 6, {0.5, 1}, {connection(0)}), module(32, 3, {0, 0, 0, 0}, {connection(1)})}},
        {"instrumentAudio", outputs},
        {"settings", {0, 0.2, 0.5, 128, 1}},
        {"order", {2, 0}},
    };
    json tracks = {lead, pad};
    // A track as the compiler makes a missing one, then one that differs from it only in its settings;
    // the rest are as missing ones and are left out.
    tracks.push_back({{"name", "lead"}, {"settings", {0, 0, 0.5, 128, 1}}, {"order", {0, 0}}});
    tracks.push_back({{"name", "tail"}, {"settings", {0, 0, 0.5, 128, 0}}, {"order", {0, 4}}});
    for (int t = 4; t < kTrackCount; ++t) {
        tracks.push_back({{"name", "spare"}, {"settings", {0, 0, 0.5, 128, 1}}, {"order", {0, 0}}});
    }
    const json notes = {
        {{"delta", 0}, {"key", 69}, {"velocity", 100}, {"length", 4}},
        {{"delta", 4}, {"key", 0}, {"velocity", 90}, {"length", 2}},
        {{"delta", 0}, {"key", 61}, {"velocity", 127}, {"length", 1}},
    };
    const json changes = {
        change(0, 1020, 1),       // the lead's filter slope, the pad's pan centre law
        change(2, 32010, -3),     // the mixer's level 1 on both tracks
        change(0, 32015, -4),     // a last digit no name says
        change(0, 3000020, 0.05), // glide time
        change(8, 4000010, 0.5),  // controller A
        change(0, 4000020, 0.25), // controller B
    };
    return {{"tempo", 123.4},
            {"silenceThreshold", 1e-4},
            {"orderLengths", {64, 32}},
            {"tracks", tracks},
            {"patterns", {json::array(), notes, changes, {change(0, 1030, 50)}, json::array()}}};
}

TEST(ReadableWriter, NamesWhatANameSaysExactlyAndLeavesOutWhatTheCompilerMakesAnyway) {
    const json numeric = handWrittenSong();
    ordered_json readable;
    std::string error;
    ASSERT_TRUE(numericToReadable(numeric, readable, error)) << error;
    expectSameTables(tablesOf(songText(readable)), tablesOf(withCompleteLists(numeric).dump()));

    EXPECT_EQ(readable["tempo"], 123.4);
    EXPECT_EQ(readable["silenceThreshold"], 0.0001);
    // Tracks: unnamed and repeated names get names of their own; the missing-like track before a
    // track that is not stays, the ones after it go.
    ASSERT_EQ(readable["tracks"].size(), 4u);
    const ordered_json& lead = readable["tracks"][0];
    EXPECT_EQ(readable["tracks"][1]["name"], "track1");
    EXPECT_EQ(readable["tracks"][2], ordered_json({{"name", "track2"}}));
    EXPECT_EQ(readable["tracks"][3], ordered_json({{"name", "tail"}, {"settings", {{"velocityGain", 0}}}}));
    EXPECT_EQ(lead["settings"], ordered_json({{"mode", "mono"}, {"glideTime", 0.2}}));

    // Ids from kind names; slots where the next one is not it; choices by name where exact;
    // parameters at their defaults left out.
    const ordered_json& voice = lead["voiceAudio"];
    ASSERT_EQ(voice.size(), 5u);
    EXPECT_EQ(voice[0], ordered_json::parse(R"({"id": "analogOscillator", "kind": "analogOscillator",
                                                 "parameters": {"waveform": "pulse"}})"));
    EXPECT_EQ(voice[1]["id"], "filter");
    EXPECT_FALSE(voice[1].contains("slot"));
    EXPECT_EQ(voice[1]["parameters"]["slope"], "24dB");
    EXPECT_EQ(voice[1]["from"], "analogOscillator");
    EXPECT_EQ(voice[2]["id"], "filter2");
    EXPECT_EQ(voice[2]["slot"], 5);
    EXPECT_EQ(voice[2]["parameters"]["slope"], 1.5);
    EXPECT_FALSE(voice[3].contains("slot"));
    EXPECT_EQ(voice[3]["parameters"], ordered_json::parse(R"({"position": 0.25, "centreLaw": 2})"));
    EXPECT_EQ(voice[4]["slot"], "output");
    EXPECT_EQ(
        voice[4]["connections"],
        ordered_json::parse(R"([{"from": "pan", "input": "in1"}, {"from": "filter", "input": "in3"}])"));
    EXPECT_FALSE(voice[4].contains("parameters"));
    // A short list: the values it leaves out are written as 0 where that is not the default.
    EXPECT_EQ(lead["instrumentAudio"][1]["parameters"],
              ordered_json::parse(R"({"cutoff": 80, "peakShape": 0.5, "bandwidthOctaves": 0})"));
    // Control modules: routes by module and route target name; the voice side starts at slot 16.
    EXPECT_EQ(lead["instrumentControl"][0]["routes"],
              ordered_json::parse(R"([{"to": "filter.cutoff", "amount": 0.1}])"));
    // A kind named as a reserved name gets an id of its own.
    EXPECT_EQ(lead["instrumentControl"][1],
              ordered_json::parse(R"({"id": "controllerAModule", "kind": "controllerA"})"));
    EXPECT_EQ(lead["voiceControl"][0]["id"], "envelope");
    EXPECT_EQ(lead["voiceControl"][0]["slot"], 20);
    EXPECT_EQ(lead["voiceControl"][0]["routes"],
              ordered_json::parse(R"([{"to": "filter2.cutoff", "amount": 12}])"));

    // Order: the silent pattern left out of "play", 64 rows left out.
    EXPECT_EQ(readable["order"], ordered_json::parse(R"([{"play": {"lead": "pattern1", "track1": "pattern2"}},
        {"rows": 32, "play": {"lead": "pattern2", "tail": "silence2"}}])"));
    // Patterns: notes by name and row; changes by name where it means the same on every track
    // that plays them, by address where not, or where no track plays the pattern.
    const ordered_json& patterns = readable["patterns"];
    ASSERT_EQ(patterns.size(), 5u);
    EXPECT_EQ(patterns[0], ordered_json::parse(R"({"name": "silence", "events": []})"));
    EXPECT_EQ(patterns[4]["name"], "silence2");
    EXPECT_EQ(patterns[1], ordered_json::parse(R"({"name": "pattern1", "events": [
        {"row": 0, "note": "A4", "velocity": 100, "length": 4},
        {"row": 4, "note": "C-1", "velocity": 90, "length": 2},
        {"row": 4, "note": "C#4", "velocity": 127, "length": 1}]})"));
    EXPECT_EQ(patterns[2]["events"], ordered_json::parse(R"([
        {"row": 0, "address": 1020, "value": 1},
        {"row": 2, "set": "mixer.level1Db", "value": -3},
        {"row": 2, "address": 32015, "value": -4},
        {"row": 2, "set": "settings.glideTime", "value": 0.05},
        {"row": 10, "set": "controllerA", "value": 0.5},
        {"row": 10, "set": "controllerB", "value": 0.25}])"));
    EXPECT_EQ(patterns[3]["events"], ordered_json::parse(R"([{"row": 0, "address": 1030, "value": 50}])"));
}

// Each printed number is the shortest text that reads back to the float the tables hold.
TEST(ReadableWriter, NumbersAreTheShortestTextOfTheirFloat) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.1f, "0.1"},     {1.0f / 3.0f, "0.33333334"}, {16777216.0f, "16777216"},       {-0.0f, "-0.0"},
        {1e-30f, "1e-30"}, {-12.5f, "-12.5"},           {3.4028235e38f, "3.4028235e+38"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = songText(ordered_json{{"value", shortestFloat(c.value)}});
        EXPECT_EQ(text, std::string("{\n    \"value\": ") + c.text + "\n}\n");
        const float read = static_cast<float>(parse(text)["value"].get<double>());
        EXPECT_EQ(std::memcmp(&read, &c.value, sizeof read), 0);
    }
}

// The printed song: small objects on one line, every event and order position on a line of its own.
TEST(ReadableWriter, SmallObjectsTakeOneLineEventsAndPositionsOneEach) {
    const json demo = parse(readText(kSource + "/tests/songs/demo.numeric.json"));
    const std::string text = readableText(demo);
    std::istringstream lines(text);
    int events = 0;
    int positions = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        EXPECT_EQ(start % 4, 0u) << line;
        const std::string body = line.substr(start);
        if (body.rfind("{\"row\"", 0) == 0) {
            ++events;
            EXPECT_TRUE(body.back() == '}' || body.substr(body.size() - 2) == "},") << line;
        }
        if (body.rfind("{\"play\"", 0) == 0 || body.rfind("{\"rows\"", 0) == 0) {
            ++positions;
            EXPECT_TRUE(body.back() == '}' || body.substr(body.size() - 2) == "},") << line;
        }
        if (body.rfind("\"settings\"", 0) == 0 || body.rfind("\"routes\"", 0) == 0) {
            EXPECT_TRUE(body.back() == '}' || body.back() == ']' || body.back() == ',') << line;
        }
    }
    std::size_t demoEvents = 0;
    for (const json& pattern : demo["patterns"]) {
        demoEvents += pattern.size();
    }
    EXPECT_EQ(events, static_cast<int>(demoEvents));
    EXPECT_EQ(positions, 8);
}

TEST(ReadableWriter, RefusesWhatTheReadableFormCannotHold) {
    ordered_json readable;
    std::string error;
    json song = handWrittenSong();
    song["tempo"] = 0;
    EXPECT_FALSE(numericToReadable(song, readable, error));
    EXPECT_EQ(error, "tempo 0 must be a positive number of beats per minute");
    // A position of no rows: its pattern's events play from where the next position starts.
    song = handWrittenSong();
    song["orderLengths"] = {64, 0, 32};
    for (json& track : song["tracks"]) {
        track["order"] = {track["order"][0], 0, track["order"][1]};
    }
    ASSERT_EQ(validateSong(testing::encode(song).tables()), "");
    EXPECT_FALSE(numericToReadable(song, readable, error));
    EXPECT_EQ(error, "order position 1 has no rows; a readable song's positions have 1 to 65535");
    EXPECT_FALSE(numericToReadable(json{{"tempo", 120}, {"tracks", json::array()}}, readable, error));
    EXPECT_EQ(error, "not a song of the numeric form (it has no \"orderLengths\")");
}

// The tables of a song file of either form, a numeric one's parameter lists completed with zeros
// as the readable form compiles them (ShortParameterListsCompletedWithZerosPlayTheSameSamples shows
// that this plays the same).
SongBuffers completedTables(const std::string& path) {
    const std::string text = readText(path);
    const json document = parse(text);
    return tablesOf(isReadableSong(document) ? text : withCompleteLists(document).dump());
}

// The shipped songs may be kept in either form: both must give the tables of the numeric copies
// kept beside the tests.
TEST(ReadableWriter, ShippedSongsCompileToTheTablesOfTheirNumericCopies) {
    for (const char* name : {"song", "demo"}) {
        SCOPED_TRACE(name);
        expectSameTables(completedTables(kSource + "/songs/" + name + ".json"),
                         completedTables(kSource + "/tests/songs/" + name + ".numeric.json"));
    }
}

} // namespace
} // namespace tonegraph
