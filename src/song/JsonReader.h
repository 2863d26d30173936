// Strict reading of JSON text into a document, for files that come from people and from other
// programs: every fault is reported once, with the line and column where it lies and the field it
// belongs to, and no input can take more than a bounded share of memory or stack.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tonegraph {

struct JsonLimits {
    // Containers inside containers: a song file needs six levels.
    std::size_t maxDepth = 64;
    // Values of any kind, containers included: the song needs about 30,000. Each costs a few dozen
    // bytes in the document, so this bounds the memory a hostile file can take to a few hundred MB.
    std::size_t maxValues = 2'000'000;
    // Comments between tokens (// to the end of the line, /* ... */): song files may carry them.
    bool allowComments = false;
};

// A place in a document, for messages: the value at a JSON pointer or, with key set, the key of
// the object member at that pointer.
struct JsonPlace {
    nlohmann::json::json_pointer pointer = nlohmann::json::json_pointer();
    bool key = false;
};

// Parses text as JSON. Refuses, with one message and false:
//  - syntax errors: "not valid JSON: parse error at line 3, column 7: ...";
//  - a key that appears twice in one object, naming both places:
//    "line 9, column 5, tracks[2]: "slot" appears twice in one object (first at line 8, column 5)";
//  - a number beyond the range of a double, with its place and field:
//    "line 4, column 14, tracks[0].settings[1]: the number 1e309 is too large";
//  - nesting deeper than limits.maxDepth and more than limits.maxValues values.
// Lines and columns count from 1; columns count bytes.
bool readJson(std::string_view text, nlohmann::json& document, std::string& error,
              const JsonLimits& limits = {});

// Where a place of the document lies in the text readJson read it from (comments allowed): line
// and column count from 1, columns count bytes. The text is scanned again for it, so finding a
// place costs no memory while a document is read, and time only when a message needs it. False
// when the text holds no such place.
bool findJsonPlace(std::string_view text, const JsonPlace& place, std::size_t& line, std::size_t& column);

// "line L, column C" of a place, or an empty string when the text holds no such place or the place
// is the whole document.
std::string describeJsonPlace(std::string_view text, const JsonPlace& place);

} // namespace tonegraph
