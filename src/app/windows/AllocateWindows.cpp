// The zero-filling allocator on the Windows heap: GlobalAlloc with GMEM_ZEROINIT (fixed memory,
// 16-byte aligned on 64-bit Windows), 16 zero bytes of margin on both sides of every block.
#include "dsp/Allocate.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace tonegraph {

namespace {
constexpr std::size_t kMargin = 16;
std::size_t blocksAllocated = 0;
} // namespace

std::size_t allocationCount() noexcept {
    return blocksAllocated;
}

void* allocate(std::size_t size) {
    auto* block = static_cast<unsigned char*>(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size + 2 * kMargin));
    if (block == nullptr) {
        std::fputs("tonegraph: out of memory\n", stderr);
        std::abort();
    }
    ++blocksAllocated;
    return block + kMargin;
}

void deallocate(void* block) noexcept {
    if (block != nullptr) {
        GlobalFree(static_cast<unsigned char*>(block) - kMargin);
    }
}

} // namespace tonegraph
