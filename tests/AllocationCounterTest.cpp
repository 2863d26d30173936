// Replaces the global operator new of the test program with a counting one.
#include "AllocationCounter.h"

#include "dsp/Allocate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
std::atomic<std::size_t> newCalls{0};
}

// These replacements pair malloc with free themselves; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    ++newCalls;
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
// The nothrow forms too (std::stable_sort takes its buffer so): their blocks come back through the
// operator delete below, which must find them malloc's.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++newCalls;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

namespace tonegraph::testing {

std::size_t heapAllocations() noexcept {
    return newCalls.load() + allocationCount();
}

TEST(AllocationCounter, SeesBothAllocators) {
    const std::size_t before = heapAllocations();
    auto* numbers = new std::vector<int>(10);
    delete numbers;
    EXPECT_EQ(heapAllocations(), before + 2);
    auto table = allocateArray<float>(16);
    EXPECT_EQ(heapAllocations(), before + 3);
}

} // namespace tonegraph::testing
