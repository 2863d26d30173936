// A fixed set of threads that run numbered tasks: run(count, task) calls task(i) once for every i in
// 0 .. count-1, spread over the pool's threads and the caller's, and returns when all are done.
// The synthesizer uses it to render its instruments side by side; the pool never allocates, and an
// idle thread sleeps in the kernel rather than spinning.
#pragma once

#include <atomic>
#include <cstdint>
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
    void takeTasks(std::uint32_t round) noexcept;

    std::vector<std::thread> helpers;
    // The round number (high 32 bits) and the next task index (low 32 bits) in one word: a thread
    // takes a task only while the round it joined is still the current one.
    std::atomic<std::uint64_t> ticket{0};
    std::atomic<int> remaining{0};
    std::atomic<int> taskCount{0};
    std::atomic<bool> stopping{false};
    std::uint32_t round = 0;
    Task currentTask = nullptr;
    void* currentContext = nullptr;
};

} // namespace tonegraph
