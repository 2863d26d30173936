// A fixed set of threads that run numbered tasks: a round calls task(i) once for every i in
// 0 .. count-1, spread over the pool's threads and the caller's. run does a whole round and returns
// when all is done; start opens a round that the helper threads begin at once while the caller
// goes on with other work, and finish has the caller take what is left and wait for the rest. The
// synthesizer uses it to render its instruments side by side, one round per batch of blocks, the
// next batch rendering while the caller hands out the blocks of the last. An idle thread sleeps
// on a condition variable, and the pool never allocates after it starts. Tasks run with denormal
// floats flushed to zero on every thread, the caller's included (its own setting comes back when
// run or finish returns).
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
    // start then finish.
    void run(int count, Task task, void* context) noexcept;
    // Opens a round (a round still open is finished first). The task and whatever it reads belong
    // to the round until finish returns. With no helper threads, every task runs inside finish.
    void start(int count, Task task, void* context) noexcept;
    // Runs the open round's remaining tasks on the caller's thread and returns once every task has
    // run; nothing when no round is open.
    void finish() noexcept;

    // The threads worth using on this machine (at least 1).
    static int machineThreads() noexcept;

private:
    void helperLoop() noexcept;
    void takeTasks() noexcept;

    std::vector<std::thread> helpers;
    std::mutex mutex;
    std::condition_variable roundStarted;
    std::condition_variable roundFinished;
    // Changed under the mutex. A round starts only when no helper is inside one and is over when
    // every task has run, so a helper never carries an index of one round into the next. round and
    // remaining are also read without the mutex, for the short wait before sleeping: a thread that
    // finds its work done looks at them for a moment first, since the next round (or the last task)
    // often comes sooner than a sleeping thread wakes up.
    std::atomic<std::uint64_t> round{0};
    int busyHelpers = 0;
    std::atomic<int> remaining{0};
    bool stopping = false;
    // Set before a round starts and read only during it.
    Task currentTask = nullptr;
    void* currentContext = nullptr;
    int taskCount = 0;
    std::atomic<int> nextIndex{0};
    // Touched by the caller's thread only: a round was started and not yet finished.
    bool open = false;
};

} // namespace tonegraph
