// Console text on Windows: written with WriteConsoleA to the standard handles. When a handle is not
// a console (output redirected to a file or a pipe) the text goes out with WriteFile instead.
#include "app/Console.h"

#include <windows.h>

namespace tonegraph {

namespace {

void writeTo(DWORD standardHandle, std::string_view text) noexcept {
    const HANDLE handle = GetStdHandle(standardHandle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    const auto length = static_cast<DWORD>(text.size());
    DWORD written = 0;
    // Failures are ignored: the text is informative.
    if (WriteConsoleA(handle, text.data(), length, &written, nullptr) == 0) {
        WriteFile(handle, text.data(), length, &written, nullptr);
    }
}

} // namespace

void printText(std::string_view text) noexcept {
    writeTo(STD_OUTPUT_HANDLE, text);
}
void printError(std::string_view text) noexcept {
    writeTo(STD_ERROR_HANDLE, text);
}

} // namespace tonegraph
