// Counts every heap allocation the test program makes (operator new and the synthesizer's own
// allocator), so a test can assert that a stretch of code allocates nothing.
#pragma once

#include <cstddef>

namespace tonegraph::testing {

std::size_t heapAllocations() noexcept;

} // namespace tonegraph::testing
