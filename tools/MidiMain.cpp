// tonegraph-midi: MIDI files in and out. "import" turns a MIDI file into a song file that plays
// its notes on the instruments of another song file; "export" writes a song's score (a song
// file's, or the song built into the program) as a MIDI file.
#include "midi/MidiExport.h"
#include "midi/MidiImport.h"
#include "midi/MidiReader.h"
#include "midi/MidiWriter.h"
#include "midi/ScoreArranger.h"
#include "midi/SongDocument.h"
#include "midi/SongScore.h"
#include "song/EmbeddedSong.h"
#include "tools/PartialFile.h"

#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: tonegraph-midi import IN.mid --instruments SONG.json -o OUT.json [--map C=T,...] [--cc "
    "N=ADDR,...]\n"
    "       tonegraph-midi export [SONG.json] -o OUT.mid [--cc N=ADDR,...]\n"
    "\n"
    "import  makes a song file that plays the notes of a MIDI file (format 0 or 1) on the\n"
    "        instruments of SONG.json: its tracks' patches and settings are kept, its score is\n"
    "        replaced. Times are quantised to rows (4 a beat); the file's first tempo is the song's.\n"
    "        Everything that does not come across as the file has it is reported, one line each.\n"
    "export  writes the score of SONG.json (without it: the song built into the program) as a\n"
    "        format 1 MIDI file: a tempo track, then each song track as a named track on its own\n"
    "        channel.\n"
    "\n"
    "  --instruments SONG.json\n"
    "                 the song file whose instruments play the imported notes\n"
    "  -o FILE        where to write the song file (import) or the MIDI file (export)\n"
    "  --map C=T,...  which track plays MIDI channel C (1..16): a track number 0..13, a track's\n"
    "                 name, or none. Default: channel n plays track n-1, channel 10 a track named\n"
    "                 \"drums\" if there is one; channels 15 and 16 none\n"
    "  --cc N=ADDR[:LOW:HIGH],...\n"
    "                 carry controller N (0..127) as changes of the parameter at address ADDR\n"
    "                 (patch kind x 1000000 + slot x 1000 + parameter x 10; A and B: the\n"
    "                 instrument's controller values), its values 0..127 spanning the parameter's\n"
    "                 range (0..1 for A and B) or LOW..HIGH; export writes those changes as\n"
    "                 controller N\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "\n"
    "The output is written under a temporary name (NAME.partial) and takes its name only when it is\n"
    "whole. Exit codes: 0 done, 1 the output could not be written, 2 a bad argument or input file.\n";

// Reports a malformed command line. The message comes first, then the whole usage text, all on
// stderr, and main returns the 2.
int usageError(const std::string& message) {
    std::fprintf(stderr, "tonegraph-midi: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// Uses the same exit code 2 as usageError but prints no usage text. The command line was well
// formed; a file it names could not be read or was refused.
int inputError(const std::string& message) {
    std::fprintf(stderr, "tonegraph-midi: %s\n", message.c_str());
    return 2;
}

// Each line goes to stderr with the tool's prefix, and an empty report prints nothing.
void printReport(const std::vector<std::string>& report) {
    for (const std::string& line : report) {
        std::fprintf(stderr, "tonegraph-midi: %s\n", line.c_str());
    }
}

// Filled by main's argument loop and read by the two commands; an empty string means the argument
// was not given. mapGiven records that --map appeared, so export can refuse it and import replaces
// the default channel routing only then.
struct Arguments {
    std::string command;
    std::string input;
    std::string instruments;
    std::string output;
    std::string map;
    std::string controllers;
    bool mapGiven = false;
};

// Runs in a fixed order: read the instruments song, take its track names, build the default
// routing, apply --map and --cc, read the MIDI file, convert, arrange into patterns, produce the
// song text, then write. A failure before the write returns 2 and creates nothing; a failed write
// returns 1.
int importCommand(const Arguments& arguments) {
    if (arguments.input.empty() || arguments.instruments.empty()) {
        return usageError("import needs a MIDI file and --instruments SONG.json");
    }
    tonegraph::SongDocument song;
    std::string error;
    if (!song.load(arguments.instruments, error)) {
        return inputError(error);
    }
    // The names come from the instruments song, so both --map and the default routing can name
    // tracks, such as channel 10 going to a track named drums.
    tonegraph::TrackNames names;
    for (int t = 0; t < tonegraph::kTrackCount; ++t) {
        names[static_cast<std::size_t>(t)] = song.trackName(t);
    }
    tonegraph::ImportOptions options;
    // The defaults are stored before --map is parsed, and parseChannelMap gets this same table as
    // its output.
    options.channels = tonegraph::defaultChannelTracks(names);
    if (arguments.mapGiven && !tonegraph::parseChannelMap(arguments.map, names, options.channels, error)) {
        return usageError(error);
    }
    // --cc is parsed only when given; otherwise options.controllers keeps what ImportOptions
    // starts with.
    if (!arguments.controllers.empty() &&
        !tonegraph::parseControllerMap(arguments.controllers, options.controllers, error)) {
        return usageError(error);
    }
    tonegraph::MidiFile midi;
    if (!tonegraph::loadMidiFile(arguments.input, midi, error)) {
        return inputError(error);
    }
    tonegraph::Score score;
    std::vector<std::string> report;
    // The conversion's message is prefixed with the MIDI file's path, so the user knows which
    // input it refers to.
    if (!tonegraph::importMidi(midi, song, options, score, report, error)) {
        return inputError(arguments.input + ": " + error);
    }
    tonegraph::Arrangement arrangement;
    std::string text;
    // Short-circuits, so withScore runs only once arrangeScore has filled the arrangement that it
    // takes.
    if (!tonegraph::arrangeScore(score, arrangement, error) ||
        !song.withScore(score, arrangement, text, error)) {
        return inputError(arguments.input + ": " + error);
    }
    // The report prints only after the song text is complete, so a run that failed earlier shows
    // just its error. It prints before the write, so it still appears when the write fails.
    printReport(report);
    // The text goes to writeWholeFile as raw bytes, so a failed write leaves an older OUT file as
    // it was.
    if (!tonegraph::writeWholeFile(arguments.output, std::vector<std::uint8_t>(text.begin(), text.end()),
                                   error)) {
        std::fprintf(stderr, "tonegraph-midi: %s\n", error.c_str());
        return 1;
    }
    // A set collapses duplicates, so the summary counts the distinct tracks that received at least
    // one note.
    std::set<int> tracks;
    for (const tonegraph::ScoreNote& note : score.notes) {
        tracks.insert(note.track);
    }
    // Adds an s unless the number is 1: count(1, "note") gives "1 note", count(3, "note") gives "3
    // notes", count(0, "pattern") gives "0 patterns".
    auto count = [](std::size_t number, const char* what) {
        return std::to_string(number) + " " + what + (number == 1 ? "" : "s");
    };
    std::fprintf(stderr, "%s: %s on %s, %s, %d rows at %g beats per minute (%s of up to %d rows, %s)\n",
                 arguments.output.c_str(), count(score.notes.size(), "note").c_str(),
                 count(tracks.size(), "track").c_str(),
                 count(score.changes.size(), "parameter change").c_str(), score.rows, score.tempo,
                 count(arrangement.orderLengths.size(), "order position").c_str(), arrangement.positionRows,
                 count(arrangement.patterns.size(), "pattern").c_str());
    return 0;
}

// --map is refused because export fixes each track's channel itself. --cc is parsed before any
// song is read, so a bad value fails without loading anything.
int exportCommand(const Arguments& arguments) {
    if (arguments.mapGiven) {
        return usageError("--map belongs to import: export writes track n on channel n+1");
    }
    std::vector<tonegraph::ControllerRoute> controllers;
    std::string error;
    if (!arguments.controllers.empty() &&
        !tonegraph::parseControllerMap(arguments.controllers, controllers, error)) {
        return usageError(error);
    }
    tonegraph::SongDocument song;
    tonegraph::TrackNames names;
    tonegraph::Score score;
    // Without an input file the score comes from the embedded song, names stay
    // default-constructed, and exportMidi gets a null document.
    const bool fromFile = !arguments.input.empty();
    if (fromFile) {
        if (!song.load(arguments.input, error)) {
            return inputError(error);
        }
        for (int t = 0; t < tonegraph::kTrackCount; ++t) {
            names[static_cast<std::size_t>(t)] = song.trackName(t);
        }
        score = tonegraph::scoreOfSong(song.song().tables());
    } else {
        score = tonegraph::scoreOfSong(tonegraph::embeddedSong());
    }
    std::vector<std::string> report;
    const tonegraph::MidiFile midi =
        tonegraph::exportMidi(score, names, controllers, fromFile ? &song : nullptr, report);
    printReport(report);
    if (!tonegraph::writeWholeFile(arguments.output, tonegraph::writeMidi(midi), error)) {
        std::fprintf(stderr, "tonegraph-midi: %s\n", error.c_str());
        return 1;
    }
    // Prints kTrackCount, every track, rather than only those with notes as import's summary does.
    std::fprintf(stderr, "%s: %zu notes in %d tracks, %d rows at %g beats per minute\n",
                 arguments.output.c_str(), score.notes.size(), tonegraph::kTrackCount, score.rows,
                 score.tempo);
    return 0;
}

} // namespace

// Parses in one pass. The first bare word is the command, the second the input file, and a third
// is refused. --help and --version answer as soon as they are met, so arguments after them are
// never looked at.
int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A closed pipe on stderr must not end the tool before its output is in place.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // value() consumes the following argument by advancing i, so the loop skips it. At the end
        // of argv it returns null and leaves i alone.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("tonegraph-midi 0.1.0");
            return 0;
        }
        // Each of these takes the following argument. An empty value is refused like a missing
        // one, so -o "" fails here rather than at the write.
        if (arg == "-o" || arg == "--output" || arg == "--instruments" || arg == "--map" || arg == "--cc") {
            const char* text = value();
            if (text == nullptr || *text == '\0') {
                return usageError(arg + " needs a value");
            }
            (arg == "--instruments" ? arguments.instruments
             : arg == "--map"       ? arguments.map
             : arg == "--cc"        ? arguments.controllers
                                    : arguments.output) = text;
            // A repeated option replaces the earlier value, while mapGiven stays true once --map
            // has appeared.
            arguments.mapGiven = arguments.mapGiven || arg == "--map";
        } else if (!arg.empty() && arg[0] == '-') {
            return usageError("unknown option \"" + arg + "\"");
        } else if (arguments.command.empty()) {
            arguments.command = arg;
        } else if (arguments.input.empty()) {
            arguments.input = arg;
        } else {
            return usageError("one input file only; \"" + arg + "\" is one too many");
        }
    }
    // The command is checked only after the loop, so options may come before it, as in "-o out.mid
    // export".
    if (arguments.command != "import" && arguments.command != "export") {
        return usageError(arguments.command.empty() ? "import or export?"
                                                    : "unknown command \"" + arguments.command + "\"");
    }
    if (arguments.output.empty()) {
        return usageError(arguments.command + " needs -o FILE");
    }
    // Export takes its song as a positional input file, so --instruments has no meaning there.
    if (arguments.command == "export" && !arguments.instruments.empty()) {
        return usageError("--instruments belongs to import");
    }
    return arguments.command == "import" ? importCommand(arguments) : exportCommand(arguments);
}
