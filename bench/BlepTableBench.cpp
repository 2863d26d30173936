// Start-up cost of the program-wide oscillator tables: the band-limited step table (four direct
// 2049-point transforms) and the gradient noise table, plus one gradient noise evaluation.
#include "modules/oscillators/BlepTable.h"
#include "modules/oscillators/GradientNoise.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace tonegraph {
namespace {

void BM_BuildBlepTable(benchmark::State& state) {
    auto table = std::make_unique<BlepTable>();
    for (auto _ : state) {
        buildBlepTable(*table);
        benchmark::DoNotOptimize(table->residual[100]);
    }
}
BENCHMARK(BM_BuildBlepTable)->Unit(benchmark::kMillisecond);

void BM_BuildGradientNoise(benchmark::State& state) {
    for (auto _ : state) {
        auto table = std::make_unique<GradientNoise>();
        benchmark::DoNotOptimize(table->hashTable()[1000]);
    }
}
BENCHMARK(BM_BuildGradientNoise)->Unit(benchmark::kMicrosecond);

void BM_GradientNoiseValue(benchmark::State& state) {
    const GradientNoise& noise = gradientNoise();
    double x = 12345.678;
    for (auto _ : state) {
        benchmark::DoNotOptimize(noise(x));
        x += 0.0123;
    }
    state.counters["ns/value"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GradientNoiseValue);

} // namespace
} // namespace tonegraph
