// Zero-filled memory reserved as address space: a page takes physical memory only when it is
// first written, so a large set of tables that are computed on demand costs only the tables in use.
#pragma once

#include <cstddef>

namespace tonegraph {

class ReservedMemory {
public:
    // Reserves bytes (rounded up to whole pages) of zero-filled memory. Never fails quietly: when
    // the address space cannot be had the process ends with a message, as with allocate.
    explicit ReservedMemory(std::size_t bytes);
    ~ReservedMemory();
    ReservedMemory(const ReservedMemory&) = delete;
    ReservedMemory& operator=(const ReservedMemory&) = delete;

    void* data() const noexcept { return base; }
    std::size_t size() const noexcept { return length; }

    // Bytes of the pages overlapping [begin, begin + bytes), a range inside this block, that are
    // resident in physical memory now.
    std::size_t residentBytes(const void* begin, std::size_t bytes) const;
    std::size_t residentBytes() const { return residentBytes(base, length); }

    static std::size_t pageSize() noexcept;

private:
    void* base = nullptr;
    std::size_t length = 0;
};

} // namespace tonegraph
