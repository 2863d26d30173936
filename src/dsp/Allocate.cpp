#include "dsp/Allocate.h"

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
    // calloc's blocks are 16-byte aligned on the platforms we build for, so the result is too.
    auto* block = static_cast<unsigned char*>(std::calloc(1, size + 2 * kMargin));
    if (block == nullptr) {
        std::fputs("tonegraph: out of memory\n", stderr);
        std::abort();
    }
    ++blocksAllocated;
    return block + kMargin;
}

void deallocate(void* block) noexcept {
    if (block != nullptr) {
        std::free(static_cast<unsigned char*>(block) - kMargin);
    }
}

} // namespace tonegraph
