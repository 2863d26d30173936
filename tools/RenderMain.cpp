// tonegraph-render: renders the song offline, block by block exactly as the player does, into a
// 16-bit stereo 44.1 kHz WAV file; or writes a song file in the readable or the numeric form.
#include "song/EmbeddedSong.h"
#include "song/JsonReader.h"
#include "song/PatternEvents.h"
#include "song/ReadableSong.h"
#include "song/ReadableWriter.h"
#include "song/SongFile.h"
#include "song/SongValidator.h"
#include "song/Synth.h"
#include "song/WavWriter.h"
#include "tools/PartialFile.h"
#ifdef TONEGRAPH_LOUDNESS
#include "tools/LoudnessMeter.h"
#endif

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Printed to stdout by --help, and after each usage error on stderr.
constexpr const char* kUsage =
    "usage: tonegraph-render [--song FILE] [-o OUT.wav] [--seconds N] [--solo T | --mute T[,T...]]\n"
    "                        [--stems DIR] [--threads N] [--loudness-by N]\n"
    "       tonegraph-render --check FILE [--check FILE...]\n"
    "       tonegraph-render --convert readable|numeric --song FILE -o OUT.json\n"
    "\n"
    "Renders the song to a 16-bit stereo 44.1 kHz WAV file, sample for sample what the\n"
    "tonegraph player sends to the sound card. Builds with libebur128 also report its loudness\n"
    "(BS.1770): integrated loudness, loudness range, true peak, and what a mono sum loses.\n"
    "\n"
    "  --song FILE    render a song file (JSON) instead of the song built into the program\n"
    "  --check FILE   only read and check a song file (either form), render nothing: prints\n"
    "                 \"FILE: ok\", or the fault with its line and column and exits with 2\n"
    "  -o OUT.wav     where to write the sound (default: tonegraph.wav)\n"
    "  --seconds N    stop after N seconds (0 to 86400) even if the song goes on\n"
    "  --solo T       only track T (0..13) in the mix\n"
    "  --mute T,...   leave these tracks out of the mix\n"
    "  --stems DIR    also write each track alone to DIR/track-NN.wav (summed, they are the mix)\n"
    "                 and report each track's integrated loudness\n"
    "  --threads N    render the instruments on N threads (default: one per core; the sound is\n"
    "                 the same for any N)\n"
    "  --loudness-by N\n"
    "                 report the loudness of each run of N rows (64: an order position of 64\n"
    "                 rows) as a table: start time, rows, and the integrated loudness of the\n"
    "                 section's own sound alone (the rows go on counting through the tail)\n"
    "  --convert FORM write the song file in FORM instead of rendering it: readable (kind and module\n"
    "                 names, parameters by name, notes by row and name) or numeric (type codes,\n"
    "                 slots and parameter lists); both compile to the same song\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "\n"
    "The files are written under temporary names (NAME.partial) and take their names only when the\n"
    "whole render has succeeded; after a failure or an interruption nothing is left behind.\n"
    "Exit codes: 0 done, 1 an output could not be written, 2 a bad argument or song file,\n"
    "130 interrupted.\n";

// The longest render without --seconds: the longest song and its longest tail, in bytes of the
// mix, stays within a WAV file's 4 GiB.
static_assert((tonegraph::kMaxSongRows * 60.0 / (4.0 * tonegraph::kMinTempo) +
               tonegraph::Synth::kMaxTailSeconds) *
                  44100.0 * 4.0 <
              4294967295.0 - tonegraph::kWavHeaderBytes);

// The longest --seconds: a day, far beyond the longest song.
constexpr double kMaxSeconds = 86400.0;

// Filled by main's argument loop. seconds below zero means no limit; threads starts at the
// machine's count until --threads replaces it; tracks starts with every track audible.
struct Options {
    std::string songPath;
    std::vector<std::string> checkPaths;
    std::string convertTo; // "readable" or "numeric": write the song file instead of rendering
    // Kept apart from outputPath because that field has a default, and --convert requires the
    // output to be named explicitly.
    bool outputGiven = false;
    std::string otherOption; // the first option given that --convert does not take
    std::string stemsDirectory;
    tonegraph::TrackMask tracks = tonegraph::TrackMask::all();
    std::string outputPath = "tonegraph.wav";
    double seconds = -1.0;
    int threads = tonegraph::WorkerPool::machineThreads();
    int loudnessBy = 0; // rows per loudness section; 0: no sections
};

// Parses "T" or "T,T,..." into track numbers 0..13; false on anything else.
bool parseTracks(const std::string& text, std::vector<int>& tracks) {
    // Walks the text one item at a time: comma is the next ',' or the end, and at moves past it.
    // With "3,12" (size 4) the items are "3", then "12", and at reaches 5, which ends the loop.
    // Because the loop runs while at <= size, a trailing comma yields an empty item and fails, and
    // so does "". On failure, the items before the bad one are already appended.
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        char* end = nullptr;
        const long track = std::strtol(item.c_str(), &end, 10);
        // *end refuses trailing text such as "3x". strtol also takes leading spaces and a sign, so
        // " 3" and "+3" pass.
        if (item.empty() || *end != '\0' || track < 0 || track >= tonegraph::kTrackCount) {
            return false;
        }
        tracks.push_back(static_cast<int>(track));
        at = comma + 1;
    }
    return true;
}

// Parses text (which may be null) as a whole number from low to high into number; false on anything
// else, number then unchanged.
bool parseWholeNumber(const char* text, long low, long high, int& number) {
    char* end = nullptr;
    const long parsed = text != nullptr ? std::strtol(text, &end, 10) : 0;
    // end == text catches text with no digits, and *end catches trailing text. strtol is never
    // called for null text.
    if (text == nullptr || end == text || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    number = static_cast<int>(parsed);
    return true;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "tonegraph-render: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Writes the song file at options.songPath (either form) in the form options.convertTo names.
int convertSong(const Options& options) {
    // Prints the message and returns the code it is given: 2 for a bad song file, 1 for a failed
    // write.
    auto fail = [](const std::string& message, int code) {
        std::fprintf(stderr, "tonegraph-render: %s\n", message.c_str());
        return code;
    };
#ifdef SIGPIPE
    // A closed pipe on stderr must not end the tool before its output is in place.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // The song is read and checked as for a render, so a bad file gets the same message.
    tonegraph::SongBuffers song;
    std::string text;
    std::string error;
    // loadSongFile reads and checks the song as a render does, then readSongText reads the same
    // file again as text for conversion. The first failure ends the chain.
    if (!tonegraph::loadSongFile(options.songPath, song, error) ||
        !tonegraph::readSongText(options.songPath, text, error)) {
        return fail(error, 2);
    }
    nlohmann::json document;
    tonegraph::JsonLimits limits;
    limits.allowComments = true;
    nlohmann::json numeric;
    if (!tonegraph::readJson(text, document, error, limits) ||
        (tonegraph::isReadableSong(document) && !tonegraph::readableToNumeric(document, numeric, error))) {
        return fail(options.songPath + ": " + error, 2);
    }
    // source is numeric JSON in either case: the converted document for a readable file, the
    // document as read for a numeric one. Both target forms are therefore made from numeric JSON.
    const nlohmann::json& source = tonegraph::isReadableSong(document) ? numeric : document;
    std::string converted;
    if (options.convertTo == "numeric") {
        // dump(1) indents by one space per level, and the appended newline ends the file with a
        // line break.
        converted = source.dump(1) + "\n";
    } else if (!tonegraph::numericToReadableText(source, converted, error)) {
        return fail(options.songPath + ": " + error, 2);
    }
    if (!tonegraph::writeWholeFile(options.outputPath,
                                   std::vector<std::uint8_t>(converted.begin(), converted.end()), error)) {
        return fail(error, 1);
    }
    std::fprintf(stderr, "%s: the song in the %s form\n", options.outputPath.c_str(),
                 options.convertTo.c_str());
    return 0;
}

// Set by SIGINT, SIGTERM (and SIGHUP): the render stops after the block in hand.
volatile std::sig_atomic_t interrupted = 0;

// Only sets the flag. The render loop checks it before each block and returns 130, and the
// OutputFile destructors then remove the temporary files.
void noteInterrupt(int) {
    interrupted = 1;
}

// Called only for a render. --convert and --check return before main reaches it, so an interrupt
// ends them at once.
void installSignalHandlers() {
    std::signal(SIGINT, &noteInterrupt);
    std::signal(SIGTERM, &noteInterrupt);
#ifdef SIGHUP
    std::signal(SIGHUP, &noteInterrupt);
#endif
#ifdef SIGPIPE
    // A closed pipe on stderr must not kill the render: the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
    // A file that passes the size limit set for the process fails its write with a message.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

std::string reasonOf(int errorNumber) {
    // Falls back to EIO when the writer recorded no error number, so the message always names some
    // error.
    return std::strerror(errorNumber != 0 ? errorNumber : EIO);
}

// A WAV file written under a temporary name (see PartialFile) and given its name only by finish().
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { discard(); }

    // path is set first so that every message names the destination rather than the .partial name.
    // If the writer cannot open the temporary file, discard clears what begin chose.
    bool open(const std::string& destination, std::string& error) {
        path = destination;
        if (!partial.begin(destination, error)) {
            return false;
        }
        if (!wav.open(partial.temporaryPath())) {
            error = path + ": cannot be written (" + reasonOf(wav.errorNumber()) + ")";
            discard();
            return false;
        }
        return true;
    }

    bool write(const std::int16_t* frames, std::size_t count, std::string& error) {
        // Leaves the file open on failure. The caller returns, and the destructor discards it.
        if (!wav.write(frames, count)) {
            error = path + ": write failed (" + reasonOf(wav.errorNumber()) + ")";
            return false;
        }
        return true;
    }

    // Completes the file and moves it to its name.
    bool finish(std::string& error) {
        // A failed close discards the temporary file at once, so commit never moves an incomplete
        // WAV.
        if (!wav.close()) {
            error = path + ": write failed (" + reasonOf(wav.errorNumber()) + ")";
            discard();
            return false;
        }
        return partial.commit(error);
    }

    // Closes and removes the temporary file, if there is one.
    void discard() noexcept {
        if (wav.isOpen()) {
            wav.close();
        }
        partial.discard();
    }

private:
    tonegraph::WavWriter wav;
    tonegraph::PartialFile partial;
    std::string path;
};

// Makes the stems' folder (and its parents) if it does not exist yet.
bool makeFolder(const std::string& folder, std::string& error) {
    // The is_directory test refuses whatever path create_directories leaves that is not a folder.
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) {
        error = folder + ": cannot be made a folder (" + code.message() + ")";
        return false;
    }
    if (!std::filesystem::is_directory(folder, code)) {
        error = folder + ": is not a folder";
        return false;
    }
    return true;
}

// Redraws one line in place with '\r'. The 40-character bar fills in proportion: 30 s of 120 s
// gives int(40 × 0.25) = 10 '=' then 30 spaces, followed by the seconds. Past the total the bar
// stays full. With no positive total only the seconds show.
void drawProgress(double seconds, double total) {
    const int width = 40;
    if (total > 0) {
        const int filled = static_cast<int>(width * std::min(1.0, seconds / total));
        std::fprintf(stderr, "\r[%.*s%*s] %6.1f s", filled,
                     "========================================", width - filled, "", seconds);
    } else {
        std::fprintf(stderr, "\rrendering %6.1f s", seconds);
    }
    std::fflush(stderr);
}

// --check: each file read and checked as --song would, nothing rendered. 0 when all are sound.
int checkSongFiles(const std::vector<std::string>& paths) {
    // Checks every file even after a failure, so one run lists all faults; any failure makes the
    // result 2. The ok lines go to stdout, the faults to stderr.
    int status = 0;
    for (const std::string& path : paths) {
        tonegraph::SongBuffers song;
        std::string error;
        if (tonegraph::loadSongFile(path, song, error)) {
            std::printf("%s: ok\n", path.c_str());
        } else {
            std::fprintf(stderr, "tonegraph-render: %s\n", error.c_str());
            status = 2;
        }
    }
    std::fflush(stdout);
    return status;
}

} // namespace

// Parses every argument first, then dispatches: --convert, then --check, otherwise a render. The
// render opens all outputs, renders block by block until the song ends or the block limit, warns
// about silent tracks, and then gives the files their names, stems first and the mix last.
int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("tonegraph-render 0.1.0");
            return 0;
        }
        // --check may repeat, and each file is appended.
        if (arg == "--check") {
            const char* path = value();
            if (path == nullptr) {
                return usageError("--check needs a file name");
            }
            options.checkPaths.push_back(path);
        } else if (arg == "--song") {
            const char* path = value();
            if (path == nullptr) {
                return usageError("--song needs a file name");
            }
            options.songPath = path;
        } else if (arg == "-o" || arg == "--output") {
            const char* path = value();
            if (path == nullptr || *path == '\0') {
                return usageError("-o needs a file name");
            }
            options.outputPath = path;
            options.outputGiven = true;
        } else if (arg == "--convert") {
            const char* form = value();
            if (form == nullptr ||
                (std::strcmp(form, "readable") != 0 && std::strcmp(form, "numeric") != 0)) {
                return usageError("--convert needs a form: readable or numeric");
            }
            options.convertTo = form;
        } else if (arg == "--seconds") {
            const char* text = value();
            char* end = nullptr;
            // strtod takes forms such as 2.5 or 1e2. The negated range test also refuses NaN,
            // since every comparison with NaN is false.
            const double seconds = text != nullptr ? std::strtod(text, &end) : -1.0;
            if (text == nullptr || end == text || *end != '\0' ||
                !(seconds >= 0.0 && seconds <= kMaxSeconds)) {
                return usageError("--seconds needs a number of seconds from 0 to 86400");
            }
            options.seconds = seconds;
        } else if (arg == "--solo" || arg == "--mute") {
            const char* text = value();
            std::vector<int> chosen;
            if (text == nullptr || !parseTracks(text, chosen) || (arg == "--solo" && chosen.size() != 1)) {
                return usageError(arg + " needs " + (arg == "--solo" ? "a track number" : "track numbers") +
                                  " from 0 to 13");
            }
            // --solo silences every track and then turns its one track on; --mute turns its listed
            // tracks off. They apply in command-line order, so "--solo 3 --mute 3" leaves nothing
            // audible, and a later --solo replaces all earlier choices.
            if (arg == "--solo") {
                options.tracks.audible.fill(false);
            }
            for (int track : chosen) {
                options.tracks.audible[static_cast<std::size_t>(track)] = arg == "--solo";
            }
        } else if (arg == "--threads") {
            if (!parseWholeNumber(value(), 1, 64, options.threads)) {
                return usageError("--threads needs a number of threads from 1 to 64");
            }
        } else if (arg == "--stems") {
            const char* directory = value();
            if (directory == nullptr || *directory == '\0') {
                return usageError("--stems needs a directory");
            }
            options.stemsDirectory = directory;
        } else if (arg == "--loudness-by") {
            // The number is parsed and range-checked before a build without the meter refuses the
            // option, so a bad number still gets its own message.
            if (!parseWholeNumber(value(), 1, 1000000, options.loudnessBy)) {
                return usageError("--loudness-by needs a number of rows from 1 to 1000000");
            }
#ifndef TONEGRAPH_LOUDNESS
            return usageError("--loudness-by: this build has no loudness meter (libebur128)");
#endif
        } else {
            return usageError("unknown argument \"" + arg + "\"");
        }
        // Records the first option other than --song, -o, --output and --convert, so that
        // --convert can name it in its refusal. For example, "--check a.json --convert numeric
        // ..." is refused with "--check does not go with --convert".
        if (options.otherOption.empty() && arg != "--song" && arg != "-o" && arg != "--output" &&
            arg != "--convert") {
            options.otherOption = arg;
        }
    }
    // --convert is handled before --check, and a --check given alongside it makes otherOption
    // non-empty, so the two never run together.
    if (!options.convertTo.empty()) {
        if (options.songPath.empty() || !options.outputGiven) {
            return usageError("--convert needs --song FILE and -o OUT.json");
        }
        if (!options.otherOption.empty()) {
            return usageError(options.otherOption + " does not go with --convert");
        }
        return convertSong(options);
    }
    if (!options.checkPaths.empty()) {
        return checkSongFiles(options.checkPaths);
    }
    installSignalHandlers();

    tonegraph::SongBuffers loaded;
    tonegraph::SongTables song = tonegraph::embeddedSong();
    // Filled only from a song file; for the embedded song it stays empty, and the silence warnings
    // then print no names.
    std::vector<std::string> trackNames;
    if (!options.songPath.empty()) {
        std::string error;
        if (!tonegraph::loadSongFile(options.songPath, loaded, error, &trackNames)) {
            std::fprintf(stderr, "tonegraph-render: %s\n", error.c_str());
            return 2;
        }
        song = loaded.tables();
    }

    // Every output is opened (under its temporary name) before the first block is rendered.
    std::string error;
    auto fail = [&](const std::string& message) {
        // On a terminal, "\r\033[K" returns to the start of the line and clears the progress bar
        // before the message. Every failure through fail exits with 1.
        std::fprintf(stderr, "%stonegraph-render: %s\n", isatty(STDERR_FILENO) != 0 ? "\r\033[K" : "",
                     message.c_str());
        return 1;
    };
    // Opening early means a bad output path or stems folder fails before any rendering time is
    // spent.
    OutputFile wav;
    if (!wav.open(options.outputPath, error)) {
        return fail(error);
    }
    const bool writeStems = !options.stemsDirectory.empty();
    // Constructed even without --stems. Unopened entries hold no temporary file, and the finish
    // loop skips them through writeStems.
    std::array<OutputFile, tonegraph::kTrackCount> stemFiles;
    if (writeStems) {
        if (!makeFolder(options.stemsDirectory, error)) {
            return fail(error);
        }
        for (int t = 0; t < tonegraph::kTrackCount; ++t) {
            char name[32];
            // Two digits with a leading zero, so track 7 gives "/track-07.wav"; the slash joins
            // the name to the folder.
            std::snprintf(name, sizeof name, "/track-%02d.wav", t);
            if (!stemFiles[static_cast<std::size_t>(t)].open(options.stemsDirectory + name, error)) {
                return fail(error);
            }
        }
    }

    const auto started = std::chrono::steady_clock::now();
    auto synth = std::make_unique<tonegraph::Synth>(song);
    synth->setTrackMask(options.tracks);
    synth->renderAhead(tonegraph::Synth::kRenderAheadBlocks, options.threads);
#ifdef TONEGRAPH_LOUDNESS
    tonegraph::LoudnessMeter mixLoudness;
    if (options.loudnessBy > 0) {
        mixLoudness.measureSections(synth->rowFrames(), options.loudnessBy, tonegraph::kBlockFrames);
    }
    std::vector<tonegraph::LoudnessMeter> stemLoudness(writeStems ? tonegraph::kTrackCount : 0);
#endif
    const bool showProgress = isatty(STDERR_FILENO) != 0;
    // Rounds up to whole blocks, so the WAV is at least as long as asked: 2.5 s is 110250 frames,
    // raised to the next multiple of kBlockFrames. -1 means no limit, and 0 s renders no block.
    const long long blockLimit =
        options.seconds < 0
            ? -1
            : static_cast<long long>(std::ceil(options.seconds * 44100.0 / tonegraph::kBlockFrames));
    // Without --seconds, the song's own length at four rows a beat: 256 rows at 120 beats per
    // minute give 256 × 60 / 4 / 120 = 32 s. The tail is not included, so the bar is full before a
    // long tail ends.
    const double expectedSeconds = options.seconds >= 0
                                       ? options.seconds
                                       : static_cast<double>(synth->rowCount()) * 60.0 / 4.0 / song.songTempo;

    // One block of interleaved stereo, two int16 values per frame.
    std::int16_t frames[tonegraph::kBlockFrames * 2];
    float peak = 0.0f;
    long long clipped = 0;
    long long blocks = 0;
    // Ends when the synth stops running or the block limit is reached.
    while (synth->isRunning() && (blockLimit < 0 || blocks < blockLimit)) {
        // Checked before each block, so an interrupt costs at most one block. Returning destroys
        // every OutputFile, which removes its temporary file.
        if (interrupted != 0) {
            std::fprintf(stderr, "%stonegraph-render: interrupted; no file written\n",
                         showProgress ? "\r\033[K" : "");
            return 130;
        }
        synth->renderBlock(frames);
        const tonegraph::SignalBuffer& mix = synth->master();
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < tonegraph::kBlockFrames; ++i) {
                // The peak and clip count come from the float mix scaled by kOutputScale, not from
                // the PCM frames, so they can see levels beyond the 16-bit range.
                const float level = std::fabs(mix.channel[c][i] * tonegraph::Synth::kOutputScale);
                peak = level > peak ? level : peak;
                // Counts each channel sample above full scale, so one stereo frame can add 2.
                clipped += level > 1.0f;
            }
        }
        if (!wav.write(frames, tonegraph::kBlockFrames, error)) {
            return fail(error);
        }
#ifdef TONEGRAPH_LOUDNESS
        mixLoudness.add(frames, tonegraph::kBlockFrames);
#endif
        // Each stem is taken from that track's own buffer for this block and interleaved left,
        // right, as in the mix frames.
        for (int t = 0; writeStems && t < tonegraph::kTrackCount; ++t) {
            std::int16_t stemFrames[tonegraph::kBlockFrames * 2];
            const tonegraph::SignalBuffer& stem = synth->stem(t);
            for (int i = 0; i < tonegraph::kBlockFrames; ++i) {
                stemFrames[2 * i] = tonegraph::toPcm16(stem.channel[0][i]);
                stemFrames[2 * i + 1] = tonegraph::toPcm16(stem.channel[1][i]);
            }
#ifdef TONEGRAPH_LOUDNESS
            stemLoudness[static_cast<std::size_t>(t)].add(stemFrames, tonegraph::kBlockFrames);
#endif
            if (!stemFiles[static_cast<std::size_t>(t)].write(stemFrames, tonegraph::kBlockFrames, error)) {
                return fail(error);
            }
        }
        ++blocks;
        if (showProgress && blocks % 172 == 0) {
            drawProgress(blocks * tonegraph::kBlockFrames / 44100.0, expectedSeconds);
        }
    }
    if (synth->tailCut()) {
        std::fprintf(stderr,
                     "tonegraph-render: the song still sounded %.0f s after its last row; cut there\n",
                     static_cast<double>(tonegraph::Synth::kMaxTailSeconds));
    }
    // A track that plays notes but never rose above the silence threshold is most likely a
    // mistake the song check cannot see (a level far down, a filter that removes everything).
    // Only a whole render can tell: --seconds may stop before a track's first note.
    if (!synth->isRunning() || synth->tailCut()) {
        const std::array<bool, tonegraph::kTrackCount> hasNotes = tonegraph::tracksWithNotes(song);
        for (int t = 0; t < tonegraph::kTrackCount; ++t) {
            if (hasNotes[static_cast<std::size_t>(t)] && !synth->trackHeard(t)) {
                // trackNames may be shorter than the track count or empty, and then the warning
                // omits the name.
                const std::string name = static_cast<std::size_t>(t) < trackNames.size()
                                             ? trackNames[static_cast<std::size_t>(t)]
                                             : std::string();
                std::fprintf(stderr,
                             "%stonegraph-render: warning: track %d%s has notes but rendered only silence "
                             "(never above the song's silence threshold %g)\n",
                             showProgress ? "\r\033[K" : "", t,
                             name.empty() ? "" : (" (" + name + ")").c_str(),
                             static_cast<double>(song.silenceThreshold));
            }
        }
    }
    // Every file is complete before any takes its name; a failure removes those not yet moved.
    for (auto& stemFile : stemFiles) {
        // Stems are finished before the mix, so a failing stem also leaves the mix unnamed:
        // returning discards it.
        if (writeStems && !stemFile.finish(error)) {
            return fail(error);
        }
    }
    if (!wav.finish(error)) {
        return fail(error);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Counted in whole blocks, so with --seconds the duration can exceed the asked time by up to
    // one block.
    const double duration = blocks * tonegraph::kBlockFrames / 44100.0;
    if (showProgress) {
        std::fputs("\r\033[K", stderr);
    }
    // peak is in full-scale units, so 20 × log10 gives dBFS: a peak of 0.5 prints -6.0 dBFS, and a
    // silent render prints -inf. The realtime factor is sound seconds divided by wall-clock
    // seconds.
    std::fprintf(
        stderr,
        "%s: %.2f s of sound, peak %.1f dBFS, %lld clipped samples, rendered in %.2f s on %d thread%s "
        "(%.0fx realtime)\n",
        options.outputPath.c_str(), duration, peak > 0 ? 20.0 * std::log10(peak) : -INFINITY, clipped,
        elapsed, options.threads, options.threads == 1 ? "" : "s", elapsed > 0 ? duration / elapsed : 0.0);
#ifdef TONEGRAPH_LOUDNESS
    std::fprintf(stderr, "loudness: %s\n", tonegraph::loudnessSummary(mixLoudness).c_str());
    for (std::size_t t = 0; t < stemLoudness.size(); ++t) {
        std::fprintf(stderr, "track %2zu: %.1f LUFS\n", t, stemLoudness[t].integrated());
    }
    if (options.loudnessBy > 0) {
        std::fprintf(stderr, "loudness by %d rows:\n%s", options.loudnessBy,
                     tonegraph::sectionTable(mixLoudness.sections(), mixLoudness.sampleRate()).c_str());
    }
#endif
    return 0;
}
