/*
 * Runs the MIDI command-line tool as a child process and checks what it writes. Exported MIDI
 * files are read back by the Python mido library and by the project's own MIDI reader, then
 * compared with the song's score; imported files are rendered by the render tool to show they
 * play. Readable and numeric instrument files must give the same tables. Each test works in its
 * own scratch folder, emptied first, so the folder listings prove which files a run left behind.
 * Failing input must give exit code 2 and one message line, and must leave an existing output file
 * untouched.
 */
#include "app/ChildProcess.h"
#include "midi/MidiReader.h"
#include "midi/SongDocument.h"
#include "midi/SongScore.h"
#include "song/EmbeddedSong.h"
#include "song/JsonReader.h"
#include "song/ReadableSong.h"
#include "song/ReadableWriter.h"
#include "song/SongFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tonegraph {
namespace {

using namespace std::chrono_literals;

// Prefix for every song and fixture path, so the tools get absolute paths whatever the working
// directory of the child process.
const std::string kSource = TONEGRAPH_SOURCE_DIR;

// Removes any earlier contents before recreating the folder, so filesIn sees only what the current
// run wrote.
std::filesystem::path emptyScratch(const std::string& name) {
    const auto path = std::filesystem::path(TONEGRAPH_TEST_TMP) / "midi" / name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

// Captured result of one child run; code stays -1 when the process did not exit within the wait.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

Outcome run(const std::string& program, const std::vector<std::string>& args) {
    test::ChildProcess child(program, args, {});
    // Waits at most 120 seconds; an empty optional (no exit in time) becomes -1, which no test
    // here accepts, so a hung tool fails its assertion instead of blocking the suite.
    const auto code = child.waitForExit(120s);
    return {code.value_or(-1), child.out(), child.err()};
}

Outcome midiTool(const std::vector<std::string>& args) {
    return run(TONEGRAPH_MIDI_TOOL, args);
}

// Lists top-level names only, sorted so that comparing with an expected vector does not depend on
// directory iteration order.
std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// mido, an independent MIDI library, reads the exported file: its tracks carry the song's
// tracks' names, channels, notes, velocities and lengths (24 ticks a row) and the song's tempo.
TEST(MidiTool, ExportedSongsReadByMidoHoldTheSongsNotes) {
    const auto folder = emptyScratch("export");
    const std::string midi = (folder / "demo.mid").string();
    const Outcome exported = midiTool({"export", kSource + "/songs/demo.json", "-o", midi});
    ASSERT_EQ(exported.code, 0) << exported.err;
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"demo.mid"});

    // The script's output is parsed below as two numbers (ticks per beat, tempo) on the first
    // line, then one tab-separated note per line.
    const Outcome mido = run(TONEGRAPH_PYTHON, {kSource + "/tests/midi/fixtures/read_notes.py", midi});
    ASSERT_EQ(mido.code, 0) << "mido (python3-mido, installed by make test) could not read it: " << mido.err;
    std::istringstream lines(mido.out);
    int ticksPerBeat = 0;
    long tempo = 0;
    lines >> ticksPerBeat >> tempo;
    EXPECT_EQ(ticksPerBeat, 96);
    // MIDI tempo is microseconds per beat: 60,000,000 / 230 = 260869.6, stored as 260870.
    EXPECT_EQ(tempo, 260870); // 230 beats per minute
    std::string line;
    // Consumes the rest of the first line after the two numbers, so the loop starts at the first
    // note line.
    std::getline(lines, line);
    std::vector<std::string> read;
    while (std::getline(lines, line)) {
        read.push_back(line);
    }

    SongDocument song;
    std::string error;
    ASSERT_TRUE(song.load(kSource + "/songs/demo.json", error)) << error;
    std::vector<std::string> expected;
    // Builds each expected line in the script's layout: track name, track index, start tick (row *
    // 24), key, velocity, end tick ((row + length) * 24); a note at row 2 of length 4 gives ticks
    // 48 and 144.
    for (const ScoreNote& note : scoreOfSong(song.song().tables()).notes) {
        std::ostringstream text;
        text << song.trackName(note.track) << '\t' << note.track << '\t' << note.row * 24 << '\t' << note.key
             << '\t' << note.velocity << '\t' << (note.row + note.length) * 24;
        expected.push_back(text.str());
    }
    // Both lists are sorted because the note order within and across MIDI tracks need not follow
    // the score's order; only the set of notes is compared.
    std::sort(read.begin(), read.end());
    std::sort(expected.begin(), expected.end());
    // Checking sizes first gives a plainer failure when notes are missing or extra.
    EXPECT_EQ(read.size(), expected.size());
    EXPECT_EQ(read, expected);
}

// The built-in song is songs/song.json compiled in: its export holds the same events.
TEST(MidiTool, ExportsTheBuiltInSong) {
    const auto folder = emptyScratch("builtin");
    // Export with no song argument takes the built-in song; the second export reads the same song
    // from its JSON file for comparison.
    ASSERT_EQ(midiTool({"export", "-o", (folder / "builtin.mid").string()}).code, 0);
    ASSERT_EQ(midiTool({"export", kSource + "/songs/song.json", "-o", (folder / "file.mid").string()}).code,
              0);
    MidiFile builtIn;
    MidiFile file;
    std::string error;
    ASSERT_TRUE(loadMidiFile((folder / "builtin.mid").string(), builtIn, error)) << error;
    ASSERT_TRUE(loadMidiFile((folder / "file.mid").string(), file, error)) << error;
    // Both files must have the same track count, since the loop indexes file.tracks with builtIn's
    // indices.
    ASSERT_EQ(builtIn.tracks.size(), 15u);
    ASSERT_EQ(file.tracks.size(), 15u);
    std::size_t noteOns = 0;
    for (std::size_t t = 0; t < builtIn.tracks.size(); ++t) {
        EXPECT_EQ(builtIn.tracks[t].events, file.tracks[t].events) << "track " << t;
        // Counts NoteOn events over all tracks; the total must equal the built-in score's note
        // count, one event per note.
        noteOns += static_cast<std::size_t>(
            std::count_if(builtIn.tracks[t].events.begin(), builtIn.tracks[t].events.end(),
                          [](const MidiEvent& event) { return event.kind == MidiEventKind::NoteOn; }));
    }
    EXPECT_EQ(noteOns, scoreOfSong(embeddedSong()).notes.size());
}

// A file that another program wrote comes in on the demo's instruments and renders.
TEST(MidiTool, AnImportedFileRendersOnTheSongsInstruments) {
    const auto folder = emptyScratch("import");
    const std::string song = (folder / "imported.json").string();
    const Outcome imported =
        midiTool({"import", kSource + "/tests/midi/fixtures/format1.mid", "--instruments",
                  kSource + "/songs/demo.json", "-o", song, "--cc", "1=1029010:-24:0"});
    // The import summary on stderr reports ignored tempo changes and dropped pitch bends along
    // with the counts of notes, tracks and parameter changes; each is matched as a substring.
    ASSERT_EQ(imported.code, 0) << imported.err;
    EXPECT_NE(imported.err.find("tempo: 2 later tempo changes ignored"), std::string::npos) << imported.err;
    EXPECT_NE(imported.err.find("pitch bend: 2 changes dropped"), std::string::npos) << imported.err;
    EXPECT_NE(imported.err.find("16 notes on 3 tracks, 3 parameter changes"), std::string::npos)
        << imported.err;
    // Only the song file is written; nothing else is left beside it.
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"imported.json"});

    const std::string wav = (folder / "imported.wav").string();
    // Renders the imported song to show that it plays; the peak is then parsed from the render
    // tool's stderr summary.
    const Outcome rendered = run(TONEGRAPH_RENDER, {"--song", song, "-o", wav, "--threads", "1"});
    ASSERT_EQ(rendered.code, 0) << rendered.err;
    // "...: 5.29 s of sound, peak -6.1 dBFS, ...": the notes are heard.
    const std::size_t peakAt = rendered.err.find("peak ");
    ASSERT_NE(peakAt, std::string::npos) << rendered.err;
    // std::stod reads the number right after "peak " and stops at the first non-numeric character,
    // so "-6.1 dBFS" gives -6.1; anything above -40 dBFS counts as heard.
    EXPECT_GT(std::stod(rendered.err.substr(peakAt + 5)), -40.0) << rendered.err;
}

// Whole file as bytes; a file that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parses a song file with comments allowed; a parse failure is recorded as a non-fatal test
// failure, and the returned document is then whatever readJson left.
nlohmann::json songDocument(const std::string& path) {
    nlohmann::json document;
    std::string error;
    JsonLimits limits;
    limits.allowComments = true;
    EXPECT_TRUE(readJson(fileText(path), document, error, limits)) << path << ": " << error;
    return document;
}

// Instruments of the readable form give a readable song, the same song as their numeric form
// gives; and a readable song exports as its numeric form does.
TEST(MidiTool, ReadableInstrumentsGiveTheSameSongInTheReadableForm) {
    const auto folder = emptyScratch("readable");
    const std::string numeric = kSource + "/tests/songs/demo.numeric.json";
    const std::string readable = (folder / "demo.json").string();
    std::string text;
    std::string error;
    // Converts the numeric demo to readable text and writes it to the scratch folder, so the two
    // instrument files hold the same song in different forms.
    ASSERT_TRUE(numericToReadableText(songDocument(numeric), text, error)) << error;
    std::ofstream(readable) << text;

    std::string songs[2];
    std::string midiFiles[2];
    const std::string instruments[2] = {numeric, readable};
    // Form 0 uses the numeric instruments and form 1 the readable ones; the imported song must
    // take the form of its instruments file, as isReadableSong checks.
    for (int form = 0; form < 2; ++form) {
        songs[form] = (folder / ("imported" + std::to_string(form) + ".json")).string();
        const Outcome imported =
            midiTool({"import", kSource + "/tests/midi/fixtures/format1.mid", "--instruments",
                      instruments[form], "-o", songs[form], "--cc", "1=1029010:-24:0"});
        ASSERT_EQ(imported.code, 0) << imported.err;
        EXPECT_EQ(isReadableSong(songDocument(songs[form])), form == 1);
        midiFiles[form] = (folder / ("exported" + std::to_string(form) + ".mid")).string();
        // Exports each instruments file itself as a song, so the two MIDI files can be compared
        // byte for byte at the end.
        const Outcome exported = midiTool({"export", instruments[form], "-o", midiFiles[form]});
        ASSERT_EQ(exported.code, 0) << exported.err;
    }
    // The same score; the instruments as the readable file has them (the demo's short parameter
    // lists completed).
    SongBuffers tables[2];
    for (int form = 0; form < 2; ++form) {
        ASSERT_TRUE(loadSongFile(songs[form], tables[form], error)) << error;
    }
    // The score tables come from the same MIDI fixture and must match whichever instrument form
    // was used.
    EXPECT_EQ(tables[0].orderLengths, tables[1].orderLengths);
    EXPECT_EQ(tables[0].orderList, tables[1].orderList);
    EXPECT_EQ(tables[0].rowDeltas, tables[1].rowDeltas);
    EXPECT_EQ(tables[0].noteKeys, tables[1].noteKeys);
    EXPECT_EQ(tables[0].parameterChanges, tables[1].parameterChanges);
    SongBuffers readableInstruments;
    ASSERT_TRUE(loadSongFile(readable, readableInstruments, error)) << error;
    // The readable import's instrument tables must equal those loaded straight from the readable
    // instruments file.
    EXPECT_EQ(tables[1].buildEntries, readableInstruments.buildEntries);
    EXPECT_EQ(tables[1].parameterValues, readableInstruments.parameterValues);
    EXPECT_EQ(fileText(midiFiles[0]), fileText(midiFiles[1]));
}

// Bad input: one line on stderr that names the fault, exit code 2, and no output written (an
// older file of that name stays as it was).
TEST(MidiTool, BadInputGetsOneMessageAndExitCodeTwoAndLeavesTheOutputAlone) {
    const auto folder = emptyScratch("bad");
    const std::string truncated = (folder / "truncated.mid").string();
    {
        std::ifstream in(kSource + "/tests/midi/fixtures/format1.mid", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Drops the last 20 bytes, so the final track chunk declares more bytes than remain; the
        // expected message gives the offset and both sizes.
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() - 20);
    }
    const std::string output = (folder / "out.json").string();
    // Sentinel output whose contents every failing case must leave as they are.
    std::ofstream(output) << "older";
    const std::string demo = kSource + "/songs/demo.json";
    const std::string fixture = kSource + "/tests/midi/fixtures/format1.mid";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each case pairs arguments with a substring that the first stderr line must contain.
    const Case cases[] = {
        {{"import", truncated, "--instruments", demo, "-o", output},
         "truncated.mid: byte 231: track chunk of 58 bytes, but only 38 bytes follow"},
        {{"import", (folder / "missing.mid").string(), "--instruments", demo, "-o", output},
         "missing.mid: cannot be read"},
        {{"import", fixture, "--instruments", fixture, "-o", output}, "format1.mid: not valid JSON"},
        {{"import", fixture, "--instruments", demo, "-o", output, "--map", "3=organ"},
         "\"organ\" is neither"},
        {{"import", fixture, "--instruments", demo, "-o", output, "--cc", "1=C"}, "the target is not A, B"},
        {{"import", fixture, "-o", output}, "import needs a MIDI file and --instruments"},
        {{"export", kSource + "/tests/midi/fixtures/format0.mid", "-o", output},
         "format0.mid: not valid JSON"},
        {{"convert", fixture, "-o", output}, "unknown command \"convert\""},
    };
    for (const Case& c : cases) {
        const Outcome result = midiTool(c.args);
        EXPECT_EQ(result.code, 2) << c.message;
        // Only the first line is matched, so a usage text printed after it cannot supply the
        // message.
        const std::string firstLine = result.err.substr(0, result.err.find('\n'));
        // rfind at position 0 tests that the line starts with the tool's prefix.
        EXPECT_EQ(firstLine.rfind("tonegraph-midi: ", 0), 0u) << result.err;
        EXPECT_NE(firstLine.find(c.message), std::string::npos) << result.err;
        std::ifstream kept(output);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()),
                  "older");
        // The listing shows that no output or temporary file was created beside the sentinel.
        EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"out.json", "truncated.mid"})) << c.message;
    }
    // Input errors are the one line; usage errors add the usage after it.
    const std::string inputError = midiTool(cases[0].args).err;
    // Exactly one newline: an input error prints no usage after its message.
    EXPECT_EQ(std::count(inputError.begin(), inputError.end(), '\n'), 1) << inputError;
}

} // namespace
} // namespace tonegraph
