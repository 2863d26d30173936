/*
 * Turns a misspelt name into a suggestion: editDistance compares two names without regard to
 * letter case, nearestName applies it to every known name and keeps the closest one within an
 * allowance that grows with the name's length, and didYouMean wraps that result as message text.
 */
#include "song/NameSuggestion.h"

#include <algorithm>
#include <cctype>

namespace tonegraph {

std::size_t editDistance(std::string_view a, std::string_view b) {
    const auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    // Three rows of the distance table: two back (for swaps), one back, this one.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    // Row zero is the distance from an empty prefix of a: j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) {
        last[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            // A swap of neighbours counts as one edit. For "ab" against "ba" at i = j = 2,
            // before[0] + 1 = 1, where the other three moves give 2.
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        std::swap(before, last);
        // The rows rotate, so last always holds the finished row. row takes the oldest buffer and
        // is fully overwritten before it is read. For an empty a, last is still row zero and the
        // result is b.size().
        std::swap(last, row);
    }
    return last[b.size()];
}

const std::string* nearestName(std::string_view name, const std::vector<std::string>& known) {
    // For example, "tmepo" has five characters, so two edits are allowed.
    const std::size_t allowed = name.size() <= 3 ? 1 : name.size() <= 7 ? 2 : 3;
    const std::string* nearest = nullptr;
    // Starting one above the allowance means only distances within it are taken. The strict <
    // keeps the first of equally near names.
    std::size_t nearestDistance = allowed + 1;
    for (const std::string& candidate : known) {
        const std::size_t distance = editDistance(name, candidate);
        if (distance < nearestDistance) {
            nearest = &candidate;
            nearestDistance = distance;
        }
    }
    return nearest;
}

std::string didYouMean(std::string_view name, const std::vector<std::string>& known) {
    const std::string* nearest = nearestName(name, known);
    return nearest != nullptr ? "; did you mean \"" + *nearest + "\"?" : std::string();
}

const std::string* firstUnknownField(const nlohmann::json& object, const std::vector<std::string>& known) {
    if (!object.is_object()) {
        return nullptr;
    }
    for (auto member = object.begin(); member != object.end(); ++member) {
        if (std::find(known.begin(), known.end(), member.key()) == known.end()) {
            // The pointer refers to the key held inside object, so it is valid only while object
            // lives unchanged.
            return &member.key();
        }
    }
    return nullptr;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        joined += (joined.empty() ? "" : ", ") + name;
    }
    return joined;
}

} // namespace tonegraph
