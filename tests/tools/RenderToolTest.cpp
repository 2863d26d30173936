/*
 * Runs the render tool as a child process and checks the WAV files, stems and stderr reports it
 * produces, along with its check, convert and loudness options. readWav parses written files chunk
 * by chunk into 16-bit samples. filesIn and emptyScratch let each test prove which files a run
 * left, and render starts the tool with no extra environment. The tests cover render length and
 * level, silent-track warnings, stems with solo and mute, and argument and output-path checks with
 * exit codes 1 and 2. They also check that failed or interrupted writes keep an earlier file, and
 * that songs round-trip between the readable and numeric forms. The loudness test is compiled only
 * when TONEGRAPH_LOUDNESS is defined.
 */
#include "app/AlsaFileSink.h"
#include "app/ChildProcess.h"
#include "song/JsonReader.h"
#include "song/ReadableSong.h"
#include "song/SongFile.h"
#include "song/TestSongs.h"
#ifdef TONEGRAPH_LOUDNESS
#include "tools/LoudnessMeter.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace tonegraph {
namespace {

using namespace std::chrono_literals;

// The format fields stay zero and samples stays empty when the file is not a RIFF WAVE, so a
// failed read shows up as wrong format values.
struct Wav {
    int channels = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    std::vector<std::int16_t> samples;
};

// Reads a PCM WAV file by its chunks.
Wav readWav(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Wav wav;
    // Anything shorter than the 12-byte RIFF header, or lacking the RIFF and WAVE tags, gives an
    // empty Wav.
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return wav;
    }
    // Little-endian 16-bit value at a byte offset.
    auto u16 = [&](std::size_t at) {
        return static_cast<int>(static_cast<unsigned char>(bytes[at]) |
                                static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    // Walks the chunks: each has a 4-byte id and a 4-byte size, then its body; the loop stops once
    // fewer than 8 bytes remain for a chunk header.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "fmt ") == 0) {
            // Offsets are from the chunk start, header included: channels at body offset 2, sample
            // rate as two 16-bit halves at body offsets 4 and 6, and bits per sample at body
            // offset 14.
            wav.channels = u16(at + 10);
            wav.sampleRate = u16(at + 12) | u16(at + 14) << 16;
            wav.bitsPerSample = u16(at + 22);
        } else if (bytes.compare(at, 4, "data") == 0) {
            // Clamps the declared size to the bytes actually present; samples take two bytes each,
            // so an odd trailing byte is dropped.
            wav.samples.resize(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
            std::memcpy(wav.samples.data(), bytes.data() + at + 8, wav.samples.size() * 2);
        }
        // RIFF pads odd-sized chunks with one byte, so a chunk of size 7 advances 8 + 7 + 1 = 16
        // bytes to the next header.
        at += 8 + size + (size & 1);
    }
    return wav;
}

// Creates the folder if needed but keeps what is already there; tests that compare folder listings
// use emptyScratch instead.
std::filesystem::path scratch(const std::string& name) {
    const auto path = std::filesystem::path(TONEGRAPH_TEST_TMP) / "render" / name;
    std::filesystem::create_directories(path);
    return path;
}

// The files a run leaves in a folder (names only).
std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // Recursive, with paths relative to the folder, so a stems subfolder appears both as itself
    // and through its files; an empty subfolder appears alone.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        names.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A new, empty scratch folder.
std::filesystem::path emptyScratch(const std::string& name) {
    // scratch is called twice: once to name the folder for removal, once to recreate it empty.
    std::filesystem::remove_all(scratch(name));
    return scratch(name);
}

std::unique_ptr<test::ChildProcess> render(const std::vector<std::string>& args) {
    // Starts the tool with an empty map of extra environment; callers wait on the returned process
    // and read its output.
    return std::make_unique<test::ChildProcess>(TONEGRAPH_RENDER, args, std::map<std::string, std::string>{});
}

// The showcase song plays every module kind; it must render whole, audibly and without clipping.
TEST(RenderTool, RendersTheShowcaseSongWithEveryModuleKind) {
    const auto out = scratch("showcase") / "demo.wav";
    const auto tool =
        render({"--song", std::string(TONEGRAPH_SOURCE_DIR) + "/songs/demo.json", "-o", out.string()});
    ASSERT_EQ(tool->waitForExit(300s), std::optional<int>(0)) << tool->err();
    const Wav wav = readWav(out);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 44100);
    EXPECT_EQ(wav.bitsPerSample, 16);
    // Eight positions of 64 rows at 230 BPM (33.4 s), then the tails.
    const double seconds = wav.samples.size() / 2 / 44100.0;
    EXPECT_GT(seconds, 33.4);
    EXPECT_LT(seconds, 33.4 + 15.0);
    double energy = 0;
    int fullScale = 0;
    for (std::int16_t s : wav.samples) {
        energy += static_cast<double>(s) * s;
        // Counts samples at the 16-bit limit, where clipping would put them; the tool's own
        // summary must also report none.
        fullScale += std::abs(static_cast<int>(s)) >= 32767;
    }
    // Mean square over all samples of both channels, relative to full scale 32767^2; -40 to -6 dB
    // means audible but with headroom.
    const double rmsDb = 10.0 * std::log10(energy / wav.samples.size() / (32767.0 * 32767.0));
    EXPECT_GT(rmsDb, -40.0);
    EXPECT_LT(rmsDb, -6.0);
    EXPECT_EQ(fullScale, 0);
    EXPECT_NE(tool->err().find("0 clipped samples"), std::string::npos) << tool->err();
    EXPECT_EQ(tool->err().find("warning"), std::string::npos) << tool->err();
}

// A song the check passes whose track 2 plays notes that never rise above the silence threshold:
// the render says so in one line naming the track, and still succeeds. Track 0 plays the same
// notes and is heard; the other tracks play nothing.
TEST(RenderTool, WarnsOfATrackWithNotesThatRendersOnlySilence) {
    using nlohmann::json;
    // Track 2's voice output or its instrument output turned 400 dB down.
    struct Case {
        const char* what;
        const char* patch;
        std::size_t entry;
    };
    // entry indexes the module in the named patch list whose first parameter is set to -400 below.
    const Case cases[] = {{"voice output", "voiceAudio", 2}, {"instrument output", "instrumentAudio", 1}};
    const auto dir = emptyScratch("silent-track");
    for (const Case& c : cases) {
        // The track names feed the warning text, which is matched exactly below.
        json song = testing::minimalSong({testing::note(0, 60, 100, 8), testing::note(16, 64, 100, 8)});
        song["tracks"][0]["name"] = "bass";
        song["tracks"][2]["name"] = "lead";
        song["tracks"][2]["order"] = {1, 0, 0, 0};
        song["tracks"][2][c.patch][c.entry]["parameters"][0] = -400;
        std::ofstream(dir / "song.json") << song.dump();
        const auto tool = render({"--song", (dir / "song.json").string(), "-o", (dir / "song.wav").string()});
        ASSERT_EQ(tool->waitForExit(120s), std::optional<int>(0)) << c.what << ": " << tool->err();
        const std::string& err = tool->err();
        EXPECT_NE(err.find("tonegraph-render: warning: track 2 (lead) has notes but rendered only silence "
                           "(never above the song's silence threshold 5e-05)\n"),
                  std::string::npos)
            << c.what << ": " << err;
        // Looks for a second "warning" after the first, so exactly one warning line is allowed.
        EXPECT_EQ(err.find("warning", err.find("warning") + 1), std::string::npos) << c.what << ": " << err;
        EXPECT_TRUE(std::filesystem::exists(dir / "song.wav")) << c.what;
        // Cut short by --seconds the render cannot tell: a track's notes may lie further on.
        const auto part = render(
            {"--song", (dir / "song.json").string(), "-o", (dir / "part.wav").string(), "--seconds", "1"});
        ASSERT_EQ(part->waitForExit(120s), std::optional<int>(0)) << c.what << ": " << part->err();
        EXPECT_EQ(part->err().find("warning"), std::string::npos) << c.what << ": " << part->err();
    }
}

TEST(RenderTool, StopsAfterTheGivenSeconds) {
    const auto out = scratch("seconds") / "short.wav";
    const auto tool = render({"--seconds", "2", "-o", out.string()});
    ASSERT_EQ(tool->waitForExit(120s), std::optional<int>(0)) << tool->err();
    // 2 s is 88200 frames, or 344.53 blocks, rounded up to 345 blocks of 256 = 88320 frames.
    const Wav wav = readWav(out);
    // Whole blocks: two seconds rounded up to the next block of 256 frames.
    EXPECT_EQ(wav.samples.size() / 2, static_cast<std::size_t>(std::ceil(2.0 * 44100 / 256)) * 256);
}

TEST(RenderTool, StemsSumToTheMixAndSoloPlaysOneTrack) {
    const auto dir = emptyScratch("stems");
    const std::string song = TONEGRAPH_SHORT_SONG;
    // One run writes the mix and a stems folder holding one track-NN.wav per track, 14 for this
    // song.
    const auto all =
        render({"--song", song, "-o", (dir / "mix.wav").string(), "--stems", (dir / "stems").string()});
    ASSERT_EQ(all->waitForExit(120s), std::optional<int>(0)) << all->err();
    // The solo and mute runs are both started before either is waited for, so the two renders run
    // at the same time.
    const auto solo = render({"--song", song, "-o", (dir / "solo.wav").string(), "--solo", "2"});
    const auto muted = render(
        {"--song", song, "-o", (dir / "muted.wav").string(), "--mute", "0,1,3,4,5,6,7,8,9,10,11,12,13"});
    ASSERT_EQ(solo->waitForExit(120s), std::optional<int>(0)) << solo->err();
    ASSERT_EQ(muted->waitForExit(120s), std::optional<int>(0)) << muted->err();
    const Wav mix = readWav(dir / "mix.wav");
    std::vector<Wav> stems;
    for (int t = 0; t < 14; ++t) {
        char name[32];
        std::snprintf(name, sizeof name, "track-%02d.wav", t);
        stems.push_back(readWav(dir / "stems" / name));
        // Every stem must match the mix's length, or the summing loop below would index past a
        // shorter stem.
        ASSERT_EQ(stems.back().samples.size(), mix.samples.size()) << t;
    }
    // Each stem is truncated to 16 bits on its own: the sum may differ by one step per track.
    int largest = 0;
    for (std::size_t i = 0; i < mix.samples.size(); ++i) {
        int sum = 0;
        for (const Wav& stem : stems) {
            sum += stem.samples[i];
        }
        largest = std::max(largest, std::abs(sum - mix.samples[i]));
    }
    // With 14 stems each off by at most one step, the sum can differ from the mix by up to 14.
    EXPECT_LE(largest, 14);
    EXPECT_EQ(filesIn(dir / "stems").size(), 14u) << "only the stems, under their names";
    // Soloing track 2 is its stem exactly; muting all the others is the same as soloing it.
    EXPECT_EQ(readWav(dir / "solo.wav").samples, stems[2].samples);
    EXPECT_EQ(readWav(dir / "muted.wav").samples, stems[2].samples);
    // Tracks run 0 to 13, so soloing 14 is refused with exit code 2.
    const auto wrong = render({"--solo", "14"});
    EXPECT_EQ(wrong->waitForExit(60s), std::optional<int>(2));
}

#ifdef TONEGRAPH_LOUDNESS
// Integrated loudness of a stereo 16-bit file measured in-process; frames are samples / 2, and a
// silent file gives -inf.
double measured(const Wav& wav) {
    LoudnessMeter meter;
    meter.add(wav.samples.data(), wav.samples.size() / 2);
    return meter.integrated();
}

// The summary gives the mix's loudness, --stems each track's, --loudness-by a table of sections that
// follows the sequencer's rows.
TEST(RenderTool, ReportsTheLoudnessOfTheMixOfEachStemAndOfEachSection) {
    const auto dir = scratch("loudness");
    const auto tool = render({"--song", TONEGRAPH_SHORT_SONG, "-o", (dir / "mix.wav").string(), "--stems",
                              (dir / "stems").string(), "--loudness-by", "32"});
    ASSERT_EQ(tool->waitForExit(120s), std::optional<int>(0)) << tool->err();
    std::istringstream report(tool->err());
    std::vector<std::string> lines;
    for (std::string line; std::getline(report, line);) {
        lines.push_back(line);
    }
    // Finds the first line starting with a prefix; rfind at 0 tests for that prefix.
    const auto lineStarting = [&](const std::string& start) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    };

    // The mix: its loudness as measured from the file, its true peak at or above the file's largest
    // sample (and close to it: the mix holds no full-scale transients between its samples).
    const Wav mix = readWav(dir / "mix.wav");
    double integrated = 0;
    double range = 0;
    double truePeak = 0;
    const auto summary = lineStarting("loudness: ");
    ASSERT_NE(summary, lines.end()) << tool->err();
    // sscanf must fill all three numbers, so the summary line must match this format word for
    // word.
    ASSERT_EQ(std::sscanf(summary->c_str(),
                          "loudness: integrated %lf LUFS, loudness range %lf LU, true peak %lf dBTP",
                          &integrated, &range, &truePeak),
              3)
        << *summary;
    EXPECT_NEAR(integrated, measured(mix), 0.05);
    EXPECT_GT(range, 0.0);
    int largest = 0;
    for (std::int16_t s : mix.samples) {
        largest = std::max(largest, std::abs(static_cast<int>(s)));
    }
    // Sample peak in dBFS against 32768; the reported true peak may not lie more than 0.05 dB
    // below it or 1 dB above it.
    const double samplePeak = 20.0 * std::log10(largest / 32768.0);
    EXPECT_GE(truePeak, samplePeak - 0.05);
    EXPECT_LT(truePeak, samplePeak + 1.0);

    // One line per track, each its stem's loudness.
    auto stemLine = summary + 1;
    // The stem lines must follow the summary line directly, one per track and in track order.
    for (int t = 0; t < 14; ++t, ++stemLine) {
        ASSERT_NE(stemLine, lines.end());
        int track = -1;
        double lufs = 0;
        ASSERT_EQ(std::sscanf(stemLine->c_str(), "track %d: %lf LUFS", &track, &lufs), 2) << *stemLine;
        EXPECT_EQ(track, t);
        char name[32];
        std::snprintf(name, sizeof name, "track-%02d.wav", t);
        const double expected = measured(readWav(dir / "stems" / name));
        // A silent stem measures -inf, which EXPECT_NEAR cannot compare, so the reported value
        // must equal it exactly.
        if (std::isinf(expected)) {
            EXPECT_EQ(lufs, expected) << t;
        } else {
            EXPECT_NEAR(lufs, expected, 0.05) << t;
        }
    }

    // 128 rows at 230 BPM (2876.09 frames a row); row r begins with the block of 256 frames at or after
    // r * 2876.09: rows 32, 64, 96 at frames 92160, 184320, 276224 (2.09, 4.18, 6.26 s). The song's
    // four sections are sound; the tail follows.
    auto row = lineStarting("loudness by 32 rows:");
    ASSERT_NE(row, lines.end()) << tool->err();
    row += 2; // past the column heads
    // Row 32 begins at 32 × 2876.09 = 92034.9 frames; the next block boundary is 360 × 256 =
    // 92160, and 92160 / 44100 = 2.09 s.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"0:00.00", "0-31"}, {"0:02.09", "32-63"}, {"0:04.18", "64-95"}, {"0:06.26", "96-127"}};
    // More than four lines must remain: the four section rows read in the loop and the tail row
    // checked after it.
    ASSERT_GT(lines.end() - row, 4) << tool->err();
    for (const auto& [start, rows] : expected) {
        std::istringstream fields(*row++);
        std::string readStart, readRows;
        double lufs = 0;
        fields >> readStart >> readRows >> lufs;
        EXPECT_EQ(readStart, start);
        EXPECT_EQ(readRows, rows);
        // Each section of sound must read within 10 LU below and 5 LU above the integrated
        // loudness.
        EXPECT_GT(lufs, integrated - 10.0) << start;
        EXPECT_LT(lufs, integrated + 5.0) << start;
    }
    // The tail starts at row 128: 128 × 2876.09 = 368139.5 frames, rounded up to 1439 blocks =
    // 368384 frames = 8.35 s.
    EXPECT_EQ(row->substr(0, 18), "  0:08.35  128-159");

    // Zero rows per section is refused with exit code 2.
    const auto wrong = render({"--loudness-by", "0"});
    EXPECT_EQ(wrong->waitForExit(60s), std::optional<int>(2));
}
#endif

TEST(RenderTool, ABadSongFileGetsOneMessageAndExitCodeTwo) {
    const auto dir = scratch("bad");
    std::ofstream(dir / "bad.json") << "{\"tempo\": 0}";
    const auto tool = render({"--song", (dir / "bad.json").string(), "-o", (dir / "bad.wav").string()});
    ASSERT_EQ(tool->waitForExit(60s), std::optional<int>(2));
    // No "orderLengths": read in the readable form, which needs an order.
    EXPECT_EQ(tool->err(),
              "tonegraph-render: " + (dir / "bad.json").string() + ": song: missing field \"order\"\n");
    // The whole of stderr is that single line.
    EXPECT_EQ(std::count(tool->err().begin(), tool->err().end(), '\n'), 1);
    // No WAV file is created for a song that fails to load.
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.wav"));
    const auto usage = render({"--frobnicate"});
    EXPECT_EQ(usage->waitForExit(60s), std::optional<int>(2));
    EXPECT_NE(usage->err().find("unknown argument"), std::string::npos);
}

TEST(RenderTool, CheckReadsAndChecksSongFilesOfBothFormsWithoutRendering) {
    const auto dir = emptyScratch("check");
    const std::string good = (dir / "good.json").string();
    const std::string bad = (dir / "bad.json").string();
    // A readable song with a comment, a note name and modules linked by id; --check must accept it
    // as written.
    std::ofstream(good)
        << "{\"tempo\": 120, // beats per minute\n"
           " \"tracks\": [{\"name\": \"lead\",\n"
           "   \"voiceAudio\": [{\"id\": \"osc\", \"kind\": \"analogOscillator\", "
           "\"parameters\": {\"waveform\": \"sawtooth\"}},\n"
           "                  {\"kind\": \"gain\", \"slot\": \"output\", \"from\": \"osc\"}],\n"
           "   \"instrumentAudio\": [{\"id\": \"in\", \"kind\": \"voiceInput\"},\n"
           "                       {\"kind\": \"gain\", \"slot\": \"output\", \"from\": \"in\"}]}],\n"
           " \"patterns\": [{\"name\": \"a\", \"events\": [{\"row\": 0, \"note\": \"A4\", "
           "\"length\": 4}]}],\n"
           " \"order\": [{\"play\": {\"lead\": \"a\"}}]}\n";
    // The misspelt kind "gian" must be reported with its line and column, its track and module,
    // and a suggestion.
    std::ofstream(bad) << "{\"tempo\": 120,\n"
                          " \"tracks\": [{\"name\": \"lead\", \"voiceAudio\": [{\"kind\": \"gian\", "
                          "\"slot\": \"output\"}]}],\n"
                          " \"order\": [{}]}\n";
    // --check may be repeated; each passing file prints "<path>: ok" on stdout and nothing on
    // stderr.
    const auto passed = render({"--check", good, "--check", TONEGRAPH_SHORT_SONG});
    ASSERT_EQ(passed->waitForExit(60s), std::optional<int>(0)) << passed->err();
    EXPECT_EQ(passed->out(), good + ": ok\n" + TONEGRAPH_SHORT_SONG + ": ok\n");
    EXPECT_EQ(passed->err(), "");

    // -o is given, yet with --check nothing is rendered, as the folder listing below confirms.
    const auto failed = render({"--check", bad, "-o", (dir / "out.wav").string()});
    ASSERT_EQ(failed->waitForExit(60s), std::optional<int>(2));
    EXPECT_EQ(failed->err(),
              "tonegraph-render: " + bad +
                  ": line 2, column 54, track \"lead\", voiceAudio module 0 (gian): unknown kind "
                  "\"gian\"; did you mean \"gain\"?\n");
    EXPECT_EQ(failed->out(), "");
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"bad.json", "good.json"})) << "nothing rendered";

    const auto missing = render({"--check"});
    EXPECT_EQ(missing->waitForExit(60s), std::optional<int>(2));
    EXPECT_EQ(missing->err().rfind("tonegraph-render: --check needs a file name\n", 0), 0u) << missing->err();
}

TEST(RenderTool, SecondsOutsideTheirRangeAreRefused) {
    // Each value is out of the 0 to 86400 range or not a plain number: too large, negative, nan,
    // inf, a trailing unit, or empty.
    for (const char* seconds : {"6e16", "1e300", "86401", "-1", "nan", "inf", "2s", ""}) {
        SCOPED_TRACE(seconds);
        const auto tool = render({"--seconds", seconds, "-o", (scratch("seconds-range") / "x.wav").string()});
        EXPECT_EQ(tool->waitForExit(60s), std::optional<int>(2));
        EXPECT_EQ(
            tool->err().rfind("tonegraph-render: --seconds needs a number of seconds from 0 to 86400\n", 0),
            0u)
            << tool->err();
    }
}

TEST(RenderTool, EveryOutputPlaceIsCheckedBeforeRendering) {
    const auto dir = emptyScratch("places");
    std::ofstream(dir / "a-file") << "not a folder";
    // What the system says when a folder cannot be made there (as root too: /proc takes none).
    const std::string unmakeable = "/proc/tonegraph-stems";
    // mkdir must fail here so the test can take the system's reason text and expect it inside the
    // tool's message.
    ASSERT_NE(::mkdir(unmakeable.c_str(), 0755), 0);
    const std::string mkdirReason = std::strerror(errno);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--stems", (dir / "a-file").string()},
         (dir / "a-file").string() + ": cannot be made a folder (Not a directory)"},
        {{"--stems", unmakeable}, unmakeable + ": cannot be made a folder (" + mkdirReason + ")"},
        {{"--stems", (dir / "a-file" / "stems").string()},
         (dir / "a-file" / "stems").string() + ": cannot be made a folder (Not a directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case is a short render with a mix output plus a bad stems place, which must be
        // refused before any rendering, with no mix file left.
        std::vector<std::string> args = {"--seconds", "1", "-o", (dir / "mix.wav").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto tool = render(args);
        // Output places that cannot be made or written exit with 1, whereas bad input and bad
        // usage exit with 2.
        EXPECT_EQ(tool->waitForExit(60s), std::optional<int>(1));
        EXPECT_EQ(tool->err(), "tonegraph-render: " + c.message + "\n");
        EXPECT_EQ(filesIn(dir), std::vector<std::string>{"a-file"}) << "nothing may be left at -o";
    }
    // An -o naming an existing folder is refused as a directory.
    const auto intoFolder = render({"--seconds", "1", "-o", dir.string()});
    EXPECT_EQ(intoFolder->waitForExit(60s), std::optional<int>(1));
    EXPECT_EQ(intoFolder->err(), "tonegraph-render: " + dir.string() + ": is a directory\n");
    const auto missing = render({"--seconds", "1", "-o", (dir / "no" / "mix.wav").string()});
    EXPECT_EQ(missing->waitForExit(60s), std::optional<int>(1));
    EXPECT_EQ(missing->err(), "tonegraph-render: " + (dir / "no" / "mix.wav").string() +
                                  ": cannot be written (No such file or directory)\n");
}

TEST(RenderTool, AFailedOrInterruptedRenderLeavesNothingThatLooksFinished) {
    const auto dir = emptyScratch("unfinished");
    // The earlier result that both the failed and the interrupted run must leave unchanged.
    std::ofstream(dir / "mix.wav") << "the last good render";
    // A file size limit of 2 MB makes the writes fail part-way, as a full disk would (the mix of the
    // song's first 12 s is 2.1 MB, each stem as large).
    const auto full = std::make_unique<test::ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "ulimit -f 4096 && exec \"$0\" \"$@\"", TONEGRAPH_RENDER, "--seconds",
                                 "12", "-o", (dir / "mix.wav").string(), "--stems", (dir / "stems").string()},
        std::map<std::string, std::string>{});
    // The shell sets the limit, then exec replaces it with the render tool ($0) and its arguments
    // ($@), so the limit applies to the tool itself; the failed write must end with exit code 1.
    ASSERT_EQ(full->waitForExit(120s), std::optional<int>(1)) << full->err();
    EXPECT_NE(full->err().find(": write failed (File too large)"), std::string::npos) << full->err();
    EXPECT_EQ(std::count(full->err().begin(), full->err().end(), '\n'), 1) << full->err();
    // The stems folder may remain, but empty, and no partial mix replaces the old one.
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"mix.wav", "stems"}));
    EXPECT_EQ(test::readBinaryFile(dir / "mix.wav"), "the last good render");

    // A whole-song render on one thread, expected still to be running when SIGINT arrives after
    // the one-second sleep.
    const auto interrupted = render({"-o", (dir / "mix.wav").string(), "--threads", "1"});
    std::this_thread::sleep_for(1s);
    interrupted->sendSignal(SIGINT);
    // Exit code 130 is 128 plus SIGINT's number 2.
    ASSERT_EQ(interrupted->waitForExit(60s), std::optional<int>(130)) << interrupted->err();
    EXPECT_EQ(interrupted->err(), "tonegraph-render: interrupted; no file written\n");
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"mix.wav", "stems"}));
    EXPECT_EQ(test::readBinaryFile(dir / "mix.wav"), "the last good render");
}

// The form of a song file: true for readable, false for numeric.
bool readableFile(const std::filesystem::path& path) {
    nlohmann::json document;
    std::string error;
    JsonLimits limits;
    limits.allowComments = true;
    EXPECT_TRUE(readJson(test::readBinaryFile(path), document, error, limits)) << path << ": " << error;
    return isReadableSong(document);
}

// A load failure is recorded as a non-fatal test failure, and the buffers are returned as
// loadSongFile left them.
SongBuffers loadTables(const std::filesystem::path& path) {
    SongBuffers song;
    std::string error;
    EXPECT_TRUE(loadSongFile(path.string(), song, error)) << error;
    return song;
}

// The score: what a conversion carries across unchanged.
void expectSameScore(const SongBuffers& a, const SongBuffers& b) {
    EXPECT_EQ(a.orderLengths, b.orderLengths);
    EXPECT_EQ(a.orderList, b.orderList);
    EXPECT_EQ(a.rowDeltas, b.rowDeltas);
    EXPECT_EQ(a.noteKeys, b.noteKeys);
    EXPECT_EQ(a.parameterChanges, b.parameterChanges);
}

// numeric -> readable -> numeric -> readable through the tool: each file in the form asked for,
// all of them the same song (the demo's instruments as the first conversion writes them, with its
// short parameter lists completed), and the second readable text the same as the first.
TEST(RenderTool, ConvertsSongFilesBetweenTheForms) {
    const auto dir = emptyScratch("convert");
    const std::string demo = std::string(TONEGRAPH_SOURCE_DIR) + "/songs/demo.json";
    struct Step {
        std::string form, from, to;
        bool readable;
    };
    const Step steps[] = {
        {"readable", demo, (dir / "readable.json").string(), true},
        {"numeric", (dir / "readable.json").string(), (dir / "numeric.json").string(), false},
        {"readable", (dir / "numeric.json").string(), (dir / "again.json").string(), true},
    };
    // The score and routing tables of every conversion must equal the original's; instrument
    // tables are compared with the first conversion's.
    const SongBuffers original = loadTables(demo);
    SongBuffers first;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.to);
        const auto tool = render({"--convert", step.form, "--song", step.from, "-o", step.to});
        ASSERT_EQ(tool->waitForExit(60s), std::optional<int>(0)) << tool->err();
        EXPECT_EQ(tool->err(), step.to + ": the song in the " + step.form + " form\n");
        EXPECT_EQ(readableFile(step.to), step.readable);
        const SongBuffers converted = loadTables(step.to);
        expectSameScore(converted, original);
        EXPECT_EQ(converted.routeList, original.routeList);
        EXPECT_EQ(converted.connectionList, original.connectionList);
        // The address test picks out the first step; first is set before the comparisons, so step
        // one compares with itself.
        if (&step == &steps[0]) {
            first = converted;
        }
        EXPECT_EQ(converted.buildEntries, first.buildEntries);
        EXPECT_EQ(converted.parameterValues, first.parameterValues);
    }
    // Converting readable to numeric and back must give byte-identical readable text.
    EXPECT_EQ(test::readBinaryFile(dir / "again.json"), test::readBinaryFile(dir / "readable.json"));
    // Only the three outputs remain; no temporary files are left beside them.
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"again.json", "numeric.json", "readable.json"}));
}

// A bad song file or a bad use of --convert: exit code 2, one message, and no output file.
TEST(RenderTool, AConversionOfABadSongFileWritesNothing) {
    const auto dir = emptyScratch("convert-bad");
    std::ofstream(dir / "bad.json")
        << "{\"tempo\": 120, \"tracks\": [], \"patterns\": [], \"order\": [], \"oops\": 1}";
    // A numeric song whose tempo the song check refuses.
    std::string slow = test::readBinaryFile(std::string(TONEGRAPH_SOURCE_DIR) + "/songs/demo.json");
    // Replaces exactly the 12 characters of "tempo": 230, so the demo file must contain that exact
    // text.
    slow.replace(slow.find("\"tempo\": 230"), 12, "\"tempo\": 0");
    std::ofstream(dir / "slow.json") << slow;
    const std::string bad = (dir / "bad.json").string();
    const std::string out = (dir / "out.json").string();
    const std::string demo = std::string(TONEGRAPH_SOURCE_DIR) + "/songs/demo.json";
    struct Case {
        std::vector<std::string> args;
        std::string message; // the start of the first line of stderr
    };
    const Case cases[] = {
        {{"--convert", "readable", "--song", bad, "-o", out}, "tonegraph-render: " + bad + ": "},
        {{"--convert", "numeric", "--song", bad, "-o", out}, "tonegraph-render: " + bad + ": "},
        {{"--convert", "readable", "--song", (dir / "slow.json").string(), "-o", out},
         "tonegraph-render: " + (dir / "slow.json").string() + ": tempo 0 must be a positive"},
        {{"--convert", "xml", "--song", demo, "-o", out}, "tonegraph-render: --convert needs a form"},
        {{"--convert", "readable", "--song", demo}, "tonegraph-render: --convert needs --song FILE and -o"},
        {{"--convert", "readable", "-o", out}, "tonegraph-render: --convert needs --song FILE and -o"},
        {{"--convert", "readable", "--song", demo, "-o", out, "--seconds", "2"},
         "tonegraph-render: --seconds does not go with --convert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto tool = render(c.args);
        EXPECT_EQ(tool->waitForExit(60s), std::optional<int>(2));
        // The expected message must be a prefix of stderr.
        EXPECT_EQ(tool->err().rfind(c.message, 0), 0u) << tool->err();
        // Only the two inputs remain; out.json is never created in any case.
        EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"bad.json", "slow.json"}));
    }
}

// The complete song of docs/writing-songs.md, taken from the page itself, and a two-instrument song
// written from the docs alone: each renders without a warning, every track heard in its stem and
// none of the mix clipped.
TEST(RenderTool, SongsWrittenFromTheDocsRenderEveryTrack) {
    const auto dir = emptyScratch("docs-songs");
    std::ifstream page(std::string(TONEGRAPH_SOURCE_DIR) + "/docs/writing-songs.md");
    const std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    // Takes the first jsonc fenced block after the heading; 9 is the length of the opening fence
    // line "```jsonc" with its newline.
    const std::size_t section = text.find("## A complete song");
    ASSERT_NE(section, std::string::npos);
    const std::size_t begin = text.find("```jsonc\n", section);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = text.find("```", begin + 9);
    ASSERT_NE(end, std::string::npos);
    std::ofstream(dir / "example.json") << text.substr(begin + 9, end - begin - 9);

    struct Case {
        std::string song;
        int tracks;
    };
    const Case cases[] = {{(dir / "example.json").string(), 1},
                          {std::string(TONEGRAPH_SOURCE_DIR) + "/tests/songs/two-instruments.json", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.song);
        const auto stems = dir / "stems";
        // The stems are cleared between cases, so a stem from the first song cannot stand in for
        // one of the second.
        std::filesystem::remove_all(stems);
        const auto tool =
            render({"--song", c.song, "-o", (dir / "mix.wav").string(), "--stems", stems.string()});
        ASSERT_EQ(tool->waitForExit(120s), std::optional<int>(0)) << tool->err();
        EXPECT_EQ(tool->err().find("warning"), std::string::npos) << tool->err();
        const Wav mix = readWav(dir / "mix.wav");
        ASSERT_FALSE(mix.samples.empty());
        for (const std::int16_t sample : mix.samples) {
            // -32768 and 32767 are the 16-bit limits; a sample at either one counts as clipped.
            ASSERT_TRUE(sample > -32768 && sample < 32767) << "clipped";
        }
        for (int t = 0; t < c.tracks; ++t) {
            char name[32];
            std::snprintf(name, sizeof name, "track-%02d.wav", t);
            const Wav stem = readWav(stems / name);
            // Largest absolute sample of the stem; 1000 / 32768 is about -30.3 dBFS.
            int peak = 0;
            for (const std::int16_t sample : stem.samples) {
                peak = std::max(peak, std::abs(static_cast<int>(sample)));
            }
            EXPECT_GT(peak, 1000) << name << " is (nearly) silent"; // above -30 dBFS
        }
    }
}

} // namespace
} // namespace tonegraph
