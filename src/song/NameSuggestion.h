// "Did you mean": the known name nearest to a misspelt one, for the song files' messages about
// unknown fields, kinds, parameters, choices and references.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tonegraph {

// Edits (insert, delete, replace, swap of neighbours) between two names, ignoring letter case
// (optimal string alignment distance).
std::size_t editDistance(std::string_view a, std::string_view b);

// The known name nearest to name, when within a small edit distance: one edit for names of up to
// three characters, two up to seven, three beyond. Null when none is that near.
const std::string* nearestName(std::string_view name, const std::vector<std::string>& known);

// "; did you mean \"x\"?" for the nearest known name, or an empty string.
std::string didYouMean(std::string_view name, const std::vector<std::string>& known);

// The first member of an object whose key is not a known field, or null.
const std::string* firstUnknownField(const nlohmann::json& object, const std::vector<std::string>& known);

// Names joined with ", " for messages ("a, b, c").
std::string joinNames(const std::vector<std::string>& names);

} // namespace tonegraph
