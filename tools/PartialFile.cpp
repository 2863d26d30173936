/*
 * Writes files under a temporary name. begin picks NAME.partial beside the destination, the caller
 * writes that file, commit renames it over the destination, and discard removes it. partialPath is
 * non-empty while a temporary file may exist and is cleared after a commit, so the destructor's
 * discard leaves a moved file alone. writeWholeFile chains these steps for a byte buffer and stops
 * at the first failure with one message.
 */
#include "tools/PartialFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tonegraph {

bool PartialFile::begin(const std::string& destination, std::string& error) {
    // A second begin first removes the temporary file left by the first.
    discard();
    std::error_code code;
    if (std::filesystem::is_directory(destination, code)) {
        error = destination + ": is a directory";
        return false;
    }
    path = destination;
    partialPath = destination + ".partial";
    return true;
}

bool PartialFile::commit(std::string& error) {
    std::error_code code;
    std::filesystem::rename(partialPath, path, code);
#ifdef _WIN32
    // Where renaming does not replace an existing file, the older file goes first.
    if (code && std::filesystem::is_regular_file(path)) {
        std::filesystem::remove(path, code);
        std::filesystem::rename(partialPath, path, code);
    }
#endif
    if (code) {
        error = path + ": cannot be written (" + code.message() + ")";
        discard();
        return false;
    }
    partialPath.clear();
    return true;
}

void PartialFile::discard() noexcept {
    if (!partialPath.empty()) {
        std::error_code ignored;
        std::filesystem::remove(partialPath, ignored);
        partialPath.clear();
    }
}

bool writeWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& error) {
    PartialFile file;
    if (!file.begin(path, error)) {
        return false;
    }
    std::FILE* stream = std::fopen(file.temporaryPath().c_str(), "wb");
    if (stream == nullptr) {
        error = path + ": cannot be written (" + std::strerror(errno) + ")";
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    // errno is saved before fclose, which may change it.
    const int writeError = errno;
    // Buffered bytes reach the disk at the close: a full disk shows here.
    const bool closed = std::fclose(stream) == 0;
    if (!written || !closed) {
        error = path + ": write failed (" + std::strerror(!written ? writeError : errno) + ")";
        return false;
    }
    // The early returns above leave the temporary file to the destructor's discard.
    return file.commit(error);
}

} // namespace tonegraph
