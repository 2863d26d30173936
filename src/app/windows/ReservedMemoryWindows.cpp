// Reserved memory on Windows: committed virtual memory reads as zero and takes physical pages only
// when they are first touched; the working-set query tells which pages are resident.
#include "dsp/ReservedMemory.h"

#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tonegraph {

std::size_t ReservedMemory::pageSize() noexcept {
    static const std::size_t size = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return size;
}

ReservedMemory::ReservedMemory(std::size_t bytes) {
    const std::size_t page = pageSize();
    // Rounds up to whole pages, e.g. 5000 bytes with 4096-byte pages gives (5000 + 4095) / 4096 x
    // 4096 = 8192; a request of 0 rounds to 0 and gets one page instead.
    length = (bytes + page - 1) / page * page;
    if (length == 0) {
        length = page;
    }
    // Reserves and commits in one call; failure ends the process with a message.
    base = VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr) {
        std::fputs("tonegraph: out of memory\n", stderr);
        std::abort();
    }
}

ReservedMemory::~ReservedMemory() {
    // MEM_RELEASE takes size 0 and frees the whole region.
    VirtualFree(base, 0, MEM_RELEASE);
}

std::size_t ReservedMemory::residentBytes(const void* begin, std::size_t bytes) const {
    const std::size_t page = pageSize();
    // Counts every page the range touches: with 4096-byte pages, begin 4100 and 100 bytes give
    // first 4096, end 4200, one page.
    const auto first = reinterpret_cast<std::uintptr_t>(begin) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(begin) + bytes;
    const std::size_t pages = (end - first + page - 1) / page;
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> info(pages);
    for (std::size_t i = 0; i < pages; ++i) {
        info[i].VirtualAddress = reinterpret_cast<void*>(first + i * page);
    }
    // A failed query reports nothing resident.
    if (QueryWorkingSetEx(GetCurrentProcess(), info.data(),
                          static_cast<DWORD>(pages * sizeof(PSAPI_WORKING_SET_EX_INFORMATION))) == 0) {
        return 0;
    }
    std::size_t resident = 0;
    for (const auto& entry : info) {
        // Whole pages are counted, so the total can exceed bytes.
        resident += entry.VirtualAttributes.Valid != 0 ? page : 0;
    }
    return resident;
}

} // namespace tonegraph
