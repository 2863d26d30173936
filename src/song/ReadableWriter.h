// Writes a song of the numeric form (module type codes, slot numbers, parameter lists, event
// deltas, parameter addresses) in the readable form (kind names, module ids, parameters by name,
// pattern rows, names of tracks and patterns), so that the readable text compiles to exactly the
// tables of the numeric one; and prints such a document as text a person can read.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tonegraph {

// Converts a numeric song document into the readable form. The numeric song must pass the song
// check (the function runs it and returns false with its message otherwise). The readable result
// compiles to the same tables as the numeric song when every module's parameter list is complete;
// a shorter list gets its missing values written as 0, which the module behaves as when a value
// is never sent. What the readable form cannot hold (an order position of 0 rows, a kind code whose
// name belongs to another code) gives false and a message naming its place.
//
// The output gives: track names as the file has them ("trackN" where it names none or repeats
// one), module ids made from their kind names ("filter", "filter2", ...), a "slot" only where the
// next free one is not it, parameters that differ from their defaults (by choice name where the
// value is exactly one of the parameter's choices), connections and routes by module ids and
// declared names, settings that differ from their defaults; patterns named "patternN" (N the
// pattern's number) or "silence" for the first empty pattern (later ones "silence2", ...), notes by
// name, changes by "module.parameter" where that name means the same address on every track that
// plays the pattern and by numeric address otherwise; the tracks up to the last one that is not
// what a left-out track is, and in each order position the tracks that do not play the pattern a
// left-out one does.
bool numericToReadable(const nlohmann::json& numeric, nlohmann::ordered_json& readable, std::string& error);

// Prints a song document as indented JSON text for people: small objects (an event, a connection, a
// route, settings, an order position) on one line, larger ones one member a line, four spaces of
// indent; numbers as the shortest text that reads back to the same value. Ends with a newline.
std::string songText(const nlohmann::ordered_json& document);

// numericToReadable, then songText.
bool numericToReadableText(const nlohmann::json& numeric, std::string& text, std::string& error);

// The shortest decimal that reads back (as a double, then rounded to float) to value exactly, as a
// double: 0.3f gives 0.3, not 0.30000001192092896. Negative zero stays negative zero.
double shortestFloat(float value);

} // namespace tonegraph
