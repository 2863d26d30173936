// A fixed-capacity queue of events with its lock. Every instrument has two: one receives posts,
// the other collects the events held back during a processing pass; they swap after each pass.
#pragma once

#include "engine/Event.h"

#include <array>
#include <mutex>

namespace tonegraph {

inline constexpr int kEventQueueCapacity = 2560;

struct EventQueue {
    std::array<Event, kEventQueueCapacity> events{};
    int count = 0;
    std::mutex lock;

    bool full() const noexcept { return count >= kEventQueueCapacity; }
    // Appends under the caller's lock; false (nothing written) when the queue is full.
    bool append(const Event& event) noexcept {
        if (full()) {
            return false;
        }
        events[static_cast<std::size_t>(count++)] = event;
        return true;
    }
};

} // namespace tonegraph
