// The zero-filling allocator: every block comes with 16 zero bytes before and after the requested
// range, so a reader that strays one element past either end of a table reads silence instead of
// another object's data. Results are 16-byte aligned.
#pragma once

#include <cstddef>
#include <memory>

namespace tonegraph {

// size bytes of zeroed memory (16-byte aligned) with 16 zero bytes on either side. Never null:
// running out of memory ends the process with a message.
void* allocate(std::size_t size);

// Number of blocks handed out by allocate since the program started (for checks that the render
// path allocates nothing).
std::size_t allocationCount() noexcept;

// Gives back a block from allocate; null is ignored.
void deallocate(void* block) noexcept;

struct Deallocator {
    void operator()(void* block) const noexcept { deallocate(block); }
};

// An owned, zero-filled array of trivially constructible values.
template <typename T> using ZeroArray = std::unique_ptr<T[], Deallocator>;

template <typename T> ZeroArray<T> allocateArray(std::size_t count) {
    return ZeroArray<T>(static_cast<T*>(allocate(count * sizeof(T))));
}

} // namespace tonegraph
