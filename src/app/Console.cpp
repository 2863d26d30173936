#include "app/Console.h"

#include <unistd.h>

namespace tonegraph {

namespace {
void writeAll(int fd, std::string_view text) noexcept {
    // One write call; a short write of a console line is not retried (the text is informative).
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
}
} // namespace

void printText(std::string_view text) noexcept {
    writeAll(STDOUT_FILENO, text);
}
void printError(std::string_view text) noexcept {
    writeAll(STDERR_FILENO, text);
}

} // namespace tonegraph
