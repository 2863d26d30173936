/*
 * Tests WorkerPool's two ways of running a round of tasks: run, and start followed by finish,
 * where helper threads work while the caller is away. Tasks are plain functions given a context
 * pointer and an index, and the round structs record through atomics what ran and on which thread.
 * One test uses DenormalProbe to require flushing on every thread that runs a task, with the
 * caller's setting restored afterwards. The other counts each task's runs: each task runs once per
 * round, and a round left open is completed by the next start and by the pool's destruction.
 */
#include "song/WorkerPool.h"

#include "dsp/DenormalFlush.h"
#include "song/DenormalProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tonegraph {
namespace {

// Each task waits until every task of the round has begun, so each runs on a thread of its own:
// the caller's and every helper's.
struct FlushRound {
    // Tasks that have begun; each task waits for this count to reach tasks.
    std::atomic<int> started{0};
    std::atomic<int> flushing{0};
    // Tasks that gave up after 10 seconds without seeing every task begin.
    std::atomic<int> timedOut{0};
    int tasks = 0;
    // One probe per task index; the test uses at most 4 of them.
    testing::DenormalProbe probes[8];

    static void task(void* context, int index) noexcept {
        auto& round = *static_cast<FlushRound*>(context);
        round.started.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // No task can return until all have started, so with as many tasks as threads, no thread
        // can take two tasks.
        while (round.started.load() < round.tasks) {
            if (std::chrono::steady_clock::now() > deadline) {
                round.timedOut.fetch_add(1);
                break;
            }
            std::this_thread::yield();
        }
        // Looks only after the wait, so each probe records a thread that runs no other task of the
        // round.
        round.probes[index].look();
    }
};

TEST(WorkerPool, EveryThreadRunsItsTasksWithDenormalsFlushedAndTheCallerGetsItsSettingBack) {
    if (!testing::DenormalProbe::canFlush()) {
        GTEST_SKIP() << "no denormal flushing on this processor";
    }
    for (const int threads : {1, 4}) {
        for (const bool callerFlushes : {false, true}) {
            // The caller starts with flushing either off or fully on, so restoration is checked
            // both ways.
            setDenormalFlushBits(callerFlushes ? kDenormalFlushBits : 0);
            WorkerPool pool(threads);
            FlushRound round;
            // As many tasks as threads: one for the caller and one for each helper.
            round.tasks = threads;
            pool.run(threads, FlushRound::task, &round);
            EXPECT_EQ(round.timedOut.load(), 0) << "the tasks did not run side by side";
            for (int i = 0; i < threads; ++i) {
                EXPECT_TRUE(round.probes[i].allFlushed())
                    << "task " << i << " of " << threads << ": " << round.probes[i].describe();
            }
            // The caller's setting comes back as it was, both ways.
            EXPECT_TRUE(callerFlushes ? testing::DenormalProbe::threadFlushes()
                                      : testing::DenormalProbe::threadFlushesNeither())
                << threads << " threads, caller " << (callerFlushes ? "flushing" : "not flushing");
        }
    }
    // Leaves the test thread not flushing for the tests that follow.
    setDenormalFlushBits(0);
}

// Counts the runs of each task, and on which thread each ran.
struct CountRound {
    std::atomic<int> runs[16] = {};
    std::atomic<int> onCaller{0};
    // Captured when the round is built on the test's thread, the one that calls start and finish.
    std::thread::id caller = std::this_thread::get_id();

    static void task(void* context, int index) noexcept {
        auto& round = *static_cast<CountRound*>(context);
        round.runs[index].fetch_add(1);
        if (std::this_thread::get_id() == round.caller) {
            round.onCaller.fetch_add(1);
        }
    }
};

TEST(WorkerPool, AStartedRoundRunsOnTheHelpersWhileTheCallerIsAwayAndFinishCompletesIt) {
    constexpr int kTasks = 16;
    for (const int threads : {1, 2, 4}) {
        CountRound round;
        {
            WorkerPool pool(threads);
            pool.start(kTasks, CountRound::task, &round);
            if (threads > 1) {
                // The caller takes no task until finish: the helpers run them all meanwhile.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                int done = 0;
                // Polls until all 16 tasks have run or 10 seconds pass, without ever calling
                // finish.
                while (done < kTasks && std::chrono::steady_clock::now() < deadline) {
                    done = 0;
                    for (const auto& runs : round.runs) {
                        done += runs.load();
                    }
                    std::this_thread::yield();
                }
                EXPECT_EQ(done, kTasks) << threads << " threads: the helpers did not run the round";
            } else {
                for (const auto& runs : round.runs) {
                    EXPECT_EQ(runs.load(), 0) << "one thread: a task ran before finish";
                }
            }
            pool.finish();
            for (int i = 0; i < kTasks; ++i) {
                EXPECT_EQ(round.runs[i].load(), 1) << threads << " threads, task " << i;
            }
            // With helpers, every task was already done before finish, so the caller ran none;
            // with one thread, the caller ran all 16.
            EXPECT_EQ(round.onCaller.load(), threads > 1 ? 0 : kTasks);
            pool.finish(); // no round open: nothing runs again

            // A round left open is completed when the next starts, and when the pool goes.
            CountRound second;
            // This start must first complete the round opened just before it, which the checks on
            // second show.
            pool.start(kTasks, CountRound::task, &second);
            pool.start(kTasks, CountRound::task, &round);
            for (int i = 0; i < kTasks; ++i) {
                EXPECT_EQ(second.runs[i].load(), 1)
                    << threads << " threads, task " << i << " of the round left open";
            }
        }
        // Each task of round ran once in the first round and once more when the pool was destroyed
        // with the last round still open.
        for (int i = 0; i < kTasks; ++i) {
            EXPECT_EQ(round.runs[i].load(), 2)
                << threads << " threads, task " << i << " of the round open at the end";
        }
    }
}

} // namespace
} // namespace tonegraph
