/*
 * Reserves a block of private anonymous memory with mmap, rounded up to whole pages, and releases
 * it with munmap on destruction. residentBytes asks mincore which pages of a range are in physical
 * memory. pageSize reads sysconf once and serves all three.
 */
#include "dsp/ReservedMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tonegraph {

std::size_t ReservedMemory::pageSize() noexcept {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

ReservedMemory::ReservedMemory(std::size_t bytes) {
    const std::size_t page = pageSize();
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 8192; zero is raised to
    // one page so mmap never gets a zero length.
    length = (bytes + page - 1) / page * page;
    if (length == 0) {
        length = page;
    }
    // Private anonymous pages read as zero and are backed only once written; MAP_NORESERVE keeps
    // the untouched part out of the commit charge as well.
    base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        std::fputs("tonegraph: out of memory\n", stderr);
        std::abort();
    }
}

ReservedMemory::~ReservedMemory() {
    munmap(base, length);
}

std::size_t ReservedMemory::residentBytes(const void* begin, std::size_t bytes) const {
    const std::size_t page = pageSize();
    // mincore takes a page-aligned start, so the range is widened down to its first page; 100
    // bytes into a page with bytes 4000 on 4096-byte pages spans two pages.
    const auto first = reinterpret_cast<std::uintptr_t>(begin) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(begin) + bytes;
    const std::size_t pages = (end - first + page - 1) / page;
    std::vector<unsigned char> flags(pages);
    // A failing mincore call reports nothing resident.
    if (mincore(reinterpret_cast<void*>(first), pages * page, flags.data()) != 0) {
        return 0;
    }
    std::size_t resident = 0;
    for (unsigned char flag : flags) {
        // Only bit 0 of each entry marks a resident page.
        resident += (flag & 1u) != 0 ? page : 0;
    }
    return resident;
}

} // namespace tonegraph
