// Denormal flushing for the threads that render: the SSE control register's flush-to-zero bit
// (a result too small for a normal float becomes zero) and denormals-are-zero bit (such an input
// counts as zero), so a decaying feedback path never runs on the processor's slow path for
// denormal numbers (some hundred cycles per operation).
#pragma once

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#define TONEGRAPH_HAS_MXCSR 1
#else
#define TONEGRAPH_HAS_MXCSR 0
#endif

namespace tonegraph {

// MXCSR bit 15 (flush to zero) and bit 6 (denormals are zero).
inline constexpr std::uint32_t kDenormalFlushBits = 0x8040;

// The two flushing bits of this thread's MXCSR (0 where there is none).
inline std::uint32_t denormalFlushBits() noexcept {
#if TONEGRAPH_HAS_MXCSR
    return _mm_getcsr() & kDenormalFlushBits;
#else
    return 0;
#endif
}

// Sets the two flushing bits of this thread's MXCSR to bits; leaves its other settings and its
// exception flags alone.
inline void setDenormalFlushBits(std::uint32_t bits) noexcept {
#if TONEGRAPH_HAS_MXCSR
    _mm_setcsr((_mm_getcsr() & ~kDenormalFlushBits) | (bits & kDenormalFlushBits));
#else
    (void)bits;
#endif
}

// Whether this thread flushes denormals both ways (always false where there is no MXCSR).
inline bool denormalsFlushed() noexcept {
    return denormalFlushBits() == kDenormalFlushBits;
}

// Flushes denormals on the calling thread for as long as it lives, then gives the thread back the
// setting it had: for a thread the engine borrows from its caller.
class DenormalFlushScope {
public:
    DenormalFlushScope() noexcept : saved(denormalFlushBits()) { setDenormalFlushBits(kDenormalFlushBits); }
    ~DenormalFlushScope() { setDenormalFlushBits(saved); }
    DenormalFlushScope(const DenormalFlushScope&) = delete;
    DenormalFlushScope& operator=(const DenormalFlushScope&) = delete;

private:
    std::uint32_t saved;
};

} // namespace tonegraph
