#include "song/WorkerPool.h"

namespace tonegraph {

WorkerPool::WorkerPool(int threads) {
    for (int i = 1; i < threads; ++i) {
        helpers.emplace_back([this] { helperLoop(); });
    }
}

WorkerPool::~WorkerPool() {
    stopping.store(true, std::memory_order_relaxed);
    ticket.store(static_cast<std::uint64_t>(round + 1) << 32, std::memory_order_release);
    ticket.notify_all();
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

int WorkerPool::machineThreads() noexcept {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

void WorkerPool::run(int count, Task task, void* context) noexcept {
    if (count <= 0) {
        return;
    }
    if (helpers.empty()) {
        for (int i = 0; i < count; ++i) {
            task(context, i);
        }
        return;
    }
    // The round's fields are in place before its ticket is published (release): a thread that takes
    // a ticket of this round (acquire) sees the task it belongs to.
    ++round;
    currentTask = task;
    currentContext = context;
    taskCount.store(count, std::memory_order_relaxed);
    remaining.store(count, std::memory_order_relaxed);
    ticket.store(static_cast<std::uint64_t>(round) << 32, std::memory_order_release);
    ticket.notify_all();
    takeTasks(round);
    for (int left = remaining.load(std::memory_order_acquire); left != 0;
         left = remaining.load(std::memory_order_acquire)) {
        remaining.wait(left, std::memory_order_acquire);
    }
}

void WorkerPool::helperLoop() noexcept {
    std::uint32_t joined = 0;
    for (;;) {
        std::uint64_t seen = ticket.load(std::memory_order_acquire);
        while (static_cast<std::uint32_t>(seen >> 32) == joined) {
            ticket.wait(seen, std::memory_order_acquire);
            seen = ticket.load(std::memory_order_acquire);
        }
        if (stopping.load(std::memory_order_relaxed)) {
            return;
        }
        joined = static_cast<std::uint32_t>(seen >> 32);
        takeTasks(joined);
    }
}

void WorkerPool::takeTasks(std::uint32_t joined) noexcept {
    std::uint64_t seen = ticket.load(std::memory_order_acquire);
    for (;;) {
        // A new round (or the end of this one) sends the thread back to wait.
        if (static_cast<std::uint32_t>(seen >> 32) != joined ||
            static_cast<int>(seen & 0xFFFFFFFFu) >= taskCount.load(std::memory_order_relaxed)) {
            return;
        }
        if (!ticket.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            continue;
        }
        currentTask(currentContext, static_cast<int>(seen & 0xFFFFFFFFu));
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            remaining.notify_all();
        }
        seen = ticket.load(std::memory_order_acquire);
    }
}

} // namespace tonegraph
