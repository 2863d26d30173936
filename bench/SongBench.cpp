// The embedded song as a whole: the full render on one core (how far beyond real time) and its
// peak memory, the same render on two cores (the speed-up over one, with the same samples), and the
// player's start-up: building the song and rendering the first fill of the ring (8,191 blocks,
// 47.55 s of music) on two threads. tools/bench-song.sh prints the three figures.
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

struct SongRender {
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0; // the whole process's: on one thread, that thread's
    double songSeconds = 0.0;
    std::uint64_t checksum = 0; // FNV-1a over every 16-bit sample
};

// Builds the song and renders all of it, the instruments spread over `threads` threads; with
// `check`, also sums up the samples.
SongRender renderWholeSong(int threads, bool check) {
    SongRender render;
    const auto started = std::chrono::steady_clock::now();
    const std::clock_t cpuStarted = std::clock();
    Synth synth(embeddedSong());
    synth.renderAhead(Synth::kRenderAheadBlocks, threads);
    std::int16_t frames[kBlockFrames * 2];
    long long blocks = 0;
    std::uint64_t hash = 14695981039346656037ull; // FNV-1a offset basis
    while (synth.isRunning()) {
        synth.renderBlock(frames);
        for (int i = 0; check && i < kBlockFrames * 2; ++i) {
            hash = (hash ^ static_cast<std::uint16_t>(frames[i])) * 1099511628211ull; // FNV-1a prime
        }
        ++blocks;
    }
    benchmark::DoNotOptimize(frames);
    render.cpuSeconds = static_cast<double>(std::clock() - cpuStarted) / CLOCKS_PER_SEC;
    render.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    render.songSeconds = static_cast<double>(blocks) * kBlockFrames / kSampleRate;
    render.checksum = hash;
    return render;
}

void BM_WholeSongOnOneCore(benchmark::State& state) {
    bench::resetPeakMemory();
    const double before = bench::processMemory().resident;
    for (auto _ : state) {
        const SongRender render = renderWholeSong(1, false);
        state.counters["songSeconds"] = render.songSeconds;
        state.counters["cpuSeconds"] = render.cpuSeconds;
        state.counters["xRealtime"] = render.songSeconds / render.cpuSeconds;
    }
    state.counters["peakMB"] = (bench::processMemory().peak - before) / 1e6;
}
BENCHMARK(BM_WholeSongOnOneCore)->Iterations(1)->Unit(benchmark::kSecond);

// One core, then two, back to back (so both meet the same load on a shared machine), by the clock
// on the wall: the speed-up is the one-core time over the two-core time.
void BM_WholeSongOnTwoCores(benchmark::State& state) {
    for (auto _ : state) {
        const SongRender one = renderWholeSong(1, true);
        const SongRender two = renderWholeSong(2, true);
        if (two.checksum != one.checksum || two.songSeconds != one.songSeconds) {
            state.SkipWithError("two threads rendered other samples than one");
            return;
        }
        state.counters["oneCoreSeconds"] = one.wallSeconds;
        state.counters["twoCoreSeconds"] = two.wallSeconds;
        state.counters["xRealtime"] = two.songSeconds / two.wallSeconds;
        state.counters["speedUp"] = one.wallSeconds / two.wallSeconds;
    }
}
BENCHMARK(BM_WholeSongOnTwoCores)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_StartToFirstFill(benchmark::State& state) {
    constexpr int kFirstFillBlocks = 8191;
    constexpr int kThreads = 2;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        EmbeddedSongSource song(kThreads);
        const auto built = std::chrono::steady_clock::now();
        std::int16_t frames[kBlockFrames * 2];
        for (int b = 0; b < kFirstFillBlocks; ++b) {
            song.renderBlock(frames);
        }
        benchmark::DoNotOptimize(frames);
        const auto filled = std::chrono::steady_clock::now();
        state.counters["buildSeconds"] = std::chrono::duration<double>(built - started).count();
        state.counters["startToFirstSoundSeconds"] = std::chrono::duration<double>(filled - started).count();
        state.counters["renderThreads"] = kThreads;
    }
}
BENCHMARK(BM_StartToFirstFill)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace tonegraph
