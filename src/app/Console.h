// Console text of the player: everything it prints goes out in one write per text.
#pragma once

#include <string_view>

namespace tonegraph {

// Writes text to standard output in one write; the result of the write is ignored.
void printText(std::string_view text) noexcept;
// Writes text to standard error in one write.
void printError(std::string_view text) noexcept;

} // namespace tonegraph
