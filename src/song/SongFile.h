// Song files: the song tables in JSON. In the numeric form each track lists its build entries per
// patch kind (slot, module type, parameter values, connections into the module, and for control
// modules the routes they drive), its five settings and its order list; the patterns list their
// note and parameter-change events; tempo, silence threshold and the order lengths complete it.
// The readable form (ReadableSong.h) says the same by names and is translated into it.
#pragma once

#include "song/SongTables.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace tonegraph {

// The largest song file read: the song is about 100 KB.
inline constexpr std::size_t kMaxSongFileBytes = 64 * 1024 * 1024;

// Encodes a song file's JSON text (comments allowed) into the song tables, from either form: the
// numeric form (its root has "orderLengths") or the readable form (see ReadableSong.h). Unknown
// fields are faults. On failure returns false and a message that names the place, with its line
// and column, e.g. "line 40, column 18, track 3, voice audio entry 2: slot 300 is not a whole
// number 0..254" or "line 7, column 9, track \"lead\": unknown field \"setings\"; did you mean
// \"settings\"?".
bool encodeSongJson(const std::string& text, SongBuffers& song, std::string& error);

// The same from a parsed document (of either form); its messages name no line.
bool encodeSongDocument(const nlohmann::json& root, SongBuffers& song, std::string& error);

// Reads a whole file into text: a regular file (devices, pipes and sockets may never end) of at
// most maxBytes; kind names such files in messages ("song file"). On failure returns false and
// one message that starts with the file's name and gives the reason.
bool readBoundedFile(const std::string& path, std::size_t maxBytes, const char* kind, std::string& text,
                     std::string& error);

// Reads a song file's text: a regular file of at most kMaxSongFileBytes.
inline bool readSongText(const std::string& path, std::string& text, std::string& error) {
    return readBoundedFile(path, kMaxSongFileBytes, "song file", text, error);
}

// Reads, encodes and checks a song file. On failure returns false and one message that starts
// with the file's name, e.g. "song.json: track 3, voice audio slot 17: connection from empty slot 12".
bool loadSongFile(const std::string& path, SongBuffers& song, std::string& error);

} // namespace tonegraph
