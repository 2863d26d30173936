// What a thread does with denormal floats, found by arithmetic rather than by reading the control
// register: flush to zero leaves a product below the smallest normal float as +0, and denormals
// are zero makes the smallest denormal compare equal to zero. A probe counts its looks, the looks
// that missed either, and the threads it looked from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tonegraph::testing {

class DenormalProbe {
public:
    struct Effects {
        bool flushToZero;
        bool denormalsAreZero;
    };

    // The calling thread's handling of denormals.
    static Effects threadEffects() noexcept {
        // 1e-20 is a normal float; its square, 1e-40, lies below the smallest normal (1.18e-38).
        volatile float small = 1e-20f;
        volatile float tiny = std::numeric_limits<float>::denorm_min();
        const float square = small * small;
        std::uint32_t bits;
        std::memcpy(&bits, &square, sizeof bits);
        return {bits == 0, !(tiny > 0.0f)};
    }
    static bool threadFlushes() noexcept {
        const Effects effects = threadEffects();
        return effects.flushToZero && effects.denormalsAreZero;
    }
    static bool threadFlushesNeither() noexcept {
        const Effects effects = threadEffects();
        return !effects.flushToZero && !effects.denormalsAreZero;
    }
    // Whether the processor has the flushing modes at all (x86 with SSE2).
    static constexpr bool canFlush() noexcept {
#if defined(__SSE2__) || defined(_M_X64)
        return true;
#else
        return false;
#endif
    }

    void look() {
        const Effects effects = threadEffects();
        std::lock_guard<std::mutex> lock(mutex);
        ++looks;
        flushToZeroMissing += effects.flushToZero ? 0 : 1;
        denormalsAreZeroMissing += effects.denormalsAreZero ? 0 : 1;
        if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end()) {
            threads.push_back(std::this_thread::get_id());
        }
    }
    bool allFlushed() const {
        return looks > 0 && flushToZeroMissing == 0 && denormalsAreZeroMissing == 0;
    }
    int threadCount() const {
        return static_cast<int>(threads.size());
    }
    int lookCount() const {
        return looks;
    }
    std::string describe() const {
        std::ostringstream text;
        text << looks << " looks from " << threads.size() << " threads; " << flushToZeroMissing
             << " without flush to zero, " << denormalsAreZeroMissing << " without denormals are zero";
        return text.str();
    }

private:
    std::mutex mutex;
    int looks = 0;
    int flushToZeroMissing = 0;
    int denormalsAreZeroMissing = 0;
    std::vector<std::thread::id> threads;
};

} // namespace tonegraph::testing
