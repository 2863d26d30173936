// The readable song form: modules by kind name and id, parameters by name, connections and routes
// by module id, patterns and order positions by name, notes by note name and row. It compiles by
// translation into the numeric song document, which the song-file encoder turns into the tables,
// so the tables' layout is written down once.
#pragma once

#include "song/JsonReader.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tonegraph {

// Whether a parsed song document is in the readable form: an object without "orderLengths" (the
// numeric form always has it).
bool isReadableSong(const nlohmann::json& root);

// Translates a readable song document into the numeric document with the same tables. On failure
// returns false and one message naming the place in the song's own terms, e.g.
//   track "lead", voiceAudio module "amp": missing parameter "attack" (envelopeAmp needs: attack)
// and, when faultPlace is given, where in the readable document the fault lies (for the line and
// column of the message).
bool readableToNumeric(const nlohmann::json& readable, nlohmann::json& numeric, std::string& error,
                       JsonPlace* faultPlace = nullptr);

} // namespace tonegraph
