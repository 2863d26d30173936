#include "song/WorkerPool.h"

#include "dsp/DenormalFlush.h"

#include <chrono>

namespace tonegraph {

namespace {

// How long a thread that has run out of work looks for more before it sleeps: about what a
// sleeping thread takes to wake up here, and short beside a round of a batch of blocks.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(100);

// Calls done() until it returns true or the look-ahead time is over.
template <typename Done> void lookAWhile(Done done) noexcept {
    const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
    while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

} // namespace

WorkerPool::WorkerPool(int threads) {
    for (int i = 1; i < threads; ++i) {
        helpers.emplace_back([this] { helperLoop(); });
    }
}

WorkerPool::~WorkerPool() {
    // A round still open is completed: its tasks may hold work that their owner counts on.
    finish();
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    roundStarted.notify_all();
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

int WorkerPool::machineThreads() noexcept {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

void WorkerPool::run(int count, Task task, void* context) noexcept {
    start(count, task, context);
    finish();
}

void WorkerPool::start(int count, Task task, void* context) noexcept {
    finish();
    if (count <= 0) {
        return;
    }
    open = true;
    if (helpers.empty()) {
        currentTask = task;
        currentContext = context;
        taskCount = count;
        return;
    }
    {
        // A helper that woke late for the round before may still be on its way out of it (it finds
        // no task left): the new round's fields wait until no helper is inside a round.
        std::unique_lock<std::mutex> lock(mutex);
        roundFinished.wait(lock, [this] { return busyHelpers == 0; });
        currentTask = task;
        currentContext = context;
        taskCount = count;
        remaining = count;
        nextIndex.store(0, std::memory_order_relaxed);
        ++round;
    }
    roundStarted.notify_all();
}

void WorkerPool::finish() noexcept {
    if (!open) {
        return;
    }
    open = false;
    // Every task runs with denormals flushed, whichever thread takes it: the caller's thread for
    // this round only, the helpers for their whole life.
    const DenormalFlushScope flushing;
    if (helpers.empty()) {
        for (int i = 0; i < taskCount; ++i) {
            currentTask(currentContext, i);
        }
        return;
    }
    takeTasks();
    lookAWhile([this] { return remaining.load(std::memory_order_acquire) == 0; });
    std::unique_lock<std::mutex> lock(mutex);
    roundFinished.wait(lock, [this] { return remaining == 0 && busyHelpers == 0; });
}

void WorkerPool::helperLoop() noexcept {
    setDenormalFlushBits(kDenormalFlushBits);
    std::uint64_t joined = 0;
    for (;;) {
        lookAWhile([&] { return round.load(std::memory_order_acquire) != joined; });
        {
            std::unique_lock<std::mutex> lock(mutex);
            roundStarted.wait(lock, [&] { return stopping || round != joined; });
            if (stopping) {
                return;
            }
            joined = round;
            ++busyHelpers;
        }
        takeTasks();
        {
            std::lock_guard<std::mutex> lock(mutex);
            --busyHelpers;
        }
        roundFinished.notify_all();
    }
}

void WorkerPool::takeTasks() noexcept {
    for (int index = nextIndex.fetch_add(1, std::memory_order_relaxed); index < taskCount;
         index = nextIndex.fetch_add(1, std::memory_order_relaxed)) {
        currentTask(currentContext, index);
        std::lock_guard<std::mutex> lock(mutex);
        --remaining;
    }
}

} // namespace tonegraph
