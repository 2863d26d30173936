// Per-sample cost of the signal buffer's block operations.
#include "graph/SignalBuffer.h"

#include <benchmark/benchmark.h>

namespace tonegraph {
namespace {

void BM_AddNoise(benchmark::State& state) {
    SignalBuffer buffer(2, 256);
    for (auto _ : state) {
        buffer.addNoise();
        benchmark::DoNotOptimize(buffer.channel[0][0]);
    }
    // Two channels of 256 samples give 512 samples per iteration, so the items rate counts
    // samples.
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_AddNoise);

void BM_AddInto(benchmark::State& state) {
    SignalBuffer source(2, 256);
    SignalBuffer target(2, 256);
    for (auto _ : state) {
        // Target is never cleared inside the loop, so it keeps accumulating the source across
        // iterations.
        source.addInto(target);
        benchmark::DoNotOptimize(target.channel[0][0]);
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_AddInto);

} // namespace
} // namespace tonegraph
