// Output files that take their names only when they are whole: a file is written under a
// temporary name beside its place (NAME.partial) and renamed by commit(), so a tool that fails or
// is interrupted leaves nothing that looks finished, and an older file of that name stays as it
// was until the new one is complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tonegraph {

class PartialFile {
public:
    PartialFile() = default;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~PartialFile() { discard(); }

    // Chooses the temporary name for destination; false (and a message) when destination is a
    // directory. Nothing is created yet: the caller writes temporaryPath().
    bool begin(const std::string& destination, std::string& error);
    const std::string& temporaryPath() const noexcept { return partialPath; }

    // Moves the finished temporary file to its destination; on failure removes it and explains.
    bool commit(std::string& error);
    // Removes the temporary file, if there is one.
    void discard() noexcept;

private:
    std::string path;
    std::string partialPath;
};

// Writes bytes to path through a PartialFile. On failure returns false and one message that
// starts with path and gives the system's reason; path is then untouched.
bool writeWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& error);

} // namespace tonegraph
