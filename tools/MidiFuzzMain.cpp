// A libFuzzer target for MIDI files: any bytes are read as a MIDI file; a file that reads is
// imported onto the demo song's instruments (with a controller mapped) and arranged into a song,
// and written back as MIDI, which must read again to the same events. Nothing may crash, hang,
// read outside its memory or take memory out of proportion to the file.
#include "midi/MidiImport.h"
#include "midi/MidiReader.h"
#include "midi/MidiWriter.h"
#include "midi/ScoreArranger.h"
#include "midi/SongDocument.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const tonegraph::SongDocument& instruments() {
    static const tonegraph::SongDocument song = [] {
        tonegraph::SongDocument loaded;
        std::string error;
        if (!loaded.load(TONEGRAPH_FUZZ_INSTRUMENTS, error)) {
            std::abort();
        }
        return loaded;
    }();
    return song;
}

// Whether every delta time between the events of the file fits the four bytes of a variable-length
// number, as it does in any file read (but not after skipped events' deltas add up).
bool writable(const tonegraph::MidiFile& midi) {
    for (const tonegraph::MidiTrack& track : midi.tracks) {
        std::uint64_t previous = 0;
        for (const tonegraph::MidiEvent& event : track.events) {
            if (event.tick - previous >= (1u << 28)) {
                return false;
            }
            previous = event.tick;
        }
        if (track.endTick - previous >= (1u << 28)) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tonegraph::MidiFile midi;
    std::string error;
    if (!tonegraph::readMidi({data, size}, midi, error)) {
        if (error.empty()) {
            std::abort(); // a refusal always says why
        }
        return 0;
    }

    if (writable(midi)) {
        tonegraph::MidiFile written = midi;
        written.timing = {};
        written.timing.ticksPerQuarter = 96;
        tonegraph::MidiFile reread;
        if (!tonegraph::readMidi(tonegraph::writeMidi(written), reread, error) ||
            reread.tracks.size() != midi.tracks.size()) {
            std::abort();
        }
        for (std::size_t t = 0; t < midi.tracks.size(); ++t) {
            if (reread.tracks[t].events != midi.tracks[t].events ||
                reread.tracks[t].endTick != midi.tracks[t].endTick) {
                std::abort();
            }
        }
    }

    tonegraph::ImportOptions options;
    options.channels = tonegraph::defaultChannelTracks({});
    options.channels[15] = 0;
    options.controllers = {
        {1, 1029010, false, 0.0f, 0.0f}, {74, 1029020, true, -12.0f, 0.0f}, {11, 4000010, false, 0.0f, 0.0f}};
    tonegraph::Score score;
    std::vector<std::string> report;
    if (!tonegraph::importMidi(midi, instruments(), options, score, report, error)) {
        return 0;
    }
    tonegraph::Arrangement arrangement;
    std::string text;
    if (!tonegraph::arrangeScore(score, arrangement, error) ||
        !instruments().withScore(score, arrangement, text, error)) {
        // Whatever the import makes must be a song that passes the song check.
        std::abort();
    }
    return 0;
}
