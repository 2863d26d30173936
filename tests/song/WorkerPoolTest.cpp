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
    std::atomic<int> started{0};
    std::atomic<int> flushing{0};
    std::atomic<int> timedOut{0};
    int tasks = 0;
    testing::DenormalProbe probes[8];

    static void task(void* context, int index) noexcept {
        auto& round = *static_cast<FlushRound*>(context);
        round.started.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (round.started.load() < round.tasks) {
            if (std::chrono::steady_clock::now() > deadline) {
                round.timedOut.fetch_add(1);
                break;
            }
            std::this_thread::yield();
        }
        round.probes[index].look();
    }
};

TEST(WorkerPool, EveryThreadRunsItsTasksWithDenormalsFlushedAndTheCallerGetsItsSettingBack) {
    if (!testing::DenormalProbe::canFlush()) {
        GTEST_SKIP() << "no denormal flushing on this processor";
    }
    for (const int threads : {1, 4}) {
        for (const bool callerFlushes : {false, true}) {
            setDenormalFlushBits(callerFlushes ? kDenormalFlushBits : 0);
            WorkerPool pool(threads);
            FlushRound round;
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
    setDenormalFlushBits(0);
}

} // namespace
} // namespace tonegraph
