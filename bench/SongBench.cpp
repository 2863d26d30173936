// The embedded song as a whole: the full render on one core (how far beyond real time), its peak
// memory, and the player's start-up: building the song and rendering the first fill of the ring
// (8,191 blocks, 47.55 s of music) with the threads the player uses.
#include "ProcessMemory.h"
#include "app/EmbeddedSongSource.h"
#include "song/EmbeddedSong.h"
#include "song/Synth.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace tonegraph {
namespace {

constexpr double kSampleRate = 44100.0;

void BM_WholeSongOnOneCore(benchmark::State& state) {
    bench::resetPeakMemory();
    const double before = bench::processMemory().resident;
    for (auto _ : state) {
        const std::clock_t started = std::clock();
        Synth synth(embeddedSong());
        synth.renderAhead(EmbeddedSongSource::kRenderAheadBlocks, 1);
        std::int16_t frames[kBlockFrames * 2];
        long long blocks = 0;
        while (synth.isRunning()) {
            synth.renderBlock(frames);
            ++blocks;
        }
        benchmark::DoNotOptimize(frames);
        const double cpuSeconds = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
        const double songSeconds = static_cast<double>(blocks) * kBlockFrames / kSampleRate;
        state.counters["songSeconds"] = songSeconds;
        state.counters["cpuSeconds"] = cpuSeconds;
        state.counters["xRealtime"] = songSeconds / cpuSeconds;
    }
    state.counters["peakMB"] = (bench::processMemory().peak - before) / 1e6;
}
BENCHMARK(BM_WholeSongOnOneCore)->Iterations(1)->Unit(benchmark::kSecond);

void BM_StartToFirstFill(benchmark::State& state) {
    constexpr int kFirstFillBlocks = 8191;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        EmbeddedSongSource song;
        const auto built = std::chrono::steady_clock::now();
        std::int16_t frames[kBlockFrames * 2];
        for (int b = 0; b < kFirstFillBlocks; ++b) {
            song.renderBlock(frames);
        }
        benchmark::DoNotOptimize(frames);
        const auto filled = std::chrono::steady_clock::now();
        state.counters["buildSeconds"] = std::chrono::duration<double>(built - started).count();
        state.counters["startToFirstSoundSeconds"] = std::chrono::duration<double>(filled - started).count();
        state.counters["threads"] = WorkerPool::machineThreads();
    }
}
BENCHMARK(BM_StartToFirstFill)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace tonegraph
