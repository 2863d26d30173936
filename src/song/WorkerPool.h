// A fixed set of threads that run numbered tasks: run(count, task) calls task(i) once for every i in
// 0 .. count-1, spread over the pool's threads and the caller's, and returns when all are done.
// The synthesizer uses it to render its instruments side by side, one round per batch of blocks;
// an idle thread sleeps on a condition variable, and the pool never allocates after it starts.
// Tasks run with denormal floats flushed to zero on every thread, the caller's included (its own
// setting comes back when run returns).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tonegraph {

class WorkerPool {
public:
    using Task = void (*)(void* context, int index) noexcept;

    // threads counts the caller too: 1 runs everything on the caller's thread.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threadCount() const noexcept { return static_cast<int>(helpers.size()) + 1; }
    void run(int count, Task task, void* context) noexcept;

    // The threads worth using on this machine (at least 1).
    static int machineThreads() noexcept;

private:
    void helperLoop() noexcept;
    void takeTasks() noexcept;

    std::vector<std::thread> helpers;
    std::mutex mutex;
    std::condition_variable roundStarted;
    std::condition_variable roundFinished;
    // Under the mutex. A round starts only when no helper is inside one and is over when every
    // task has run, so a helper never carries an index of one round into the next.
    std::uint64_t round = 0;
    int busyHelpers = 0;
    int remaining = 0;
    bool stopping = false;
    // Set before a round starts and read only during it.
    Task currentTask = nullptr;
    void* currentContext = nullptr;
    int taskCount = 0;
    std::atomic<int> nextIndex{0};
};

} // namespace tonegraph
