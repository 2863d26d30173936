// A song file kept as its JSON document beside its tables: the instruments of a song (patches,
// settings, track names) from which a new song is made by replacing its score (tempo, order
// lengths, order lists and patterns) and leaving everything else as the file has it. A file of the
// readable form is kept in the numeric form and the new song written in the readable form again.
#pragma once

#include "graph/ModuleKind.h"
#include "midi/Score.h"
#include "midi/ScoreArranger.h"
#include "song/SongTables.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tonegraph {

class SongDocument {
public:
    // Reads and checks a song file (as the render tool does). On failure returns false and one
    // message that starts with the file's name.
    bool load(const std::string& path, std::string& error);
    // The same from a song file's text; messages name no file.
    bool parse(const std::string& text, std::string& error);

    const SongBuffers& song() const noexcept { return buffers; }
    // The track's "name", or an empty string when the file names none.
    std::string trackName(int track) const;
    // What the track builds in a patch kind (0 voice audio, 1 instrument audio, 2 control) at a
    // slot; null when the slot is empty.
    const ModuleKindInfo* moduleAt(int track, int kind, int slot) const;

    // The song text with this document's instruments and the given score, in the form of the file
    // read; false and a message when the result does not pass the song check.
    bool withScore(const Score& score, const Arrangement& arrangement, std::string& text,
                   std::string& error) const;

private:
    nlohmann::ordered_json document; // the numeric form
    SongBuffers buffers;
    bool readable = false; // the file read had the readable form
};

} // namespace tonegraph
