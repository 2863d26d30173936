// Start-up cost of the interpolation kernel and the cost of one interpolating read.
#include "modules/oscillators/InterpolationKernel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tonegraph {
namespace {

// The whole start-up work: the Parks-McClellan design and the table fill. Target: <= 50 ms.
void BM_InterpolationKernelDesign(benchmark::State& state) {
    for (auto _ : state) {
        auto kernel = std::make_unique<InterpolationKernel>();
        benchmark::DoNotOptimize(kernel->entries[0][0]);
    }
}
BENCHMARK(BM_InterpolationKernelDesign)->Unit(benchmark::kMillisecond);

// One read at a moving fractional position, as the oscillator's inner loop makes it.
void BM_InterpolationKernelRead(benchmark::State& state) {
    const InterpolationKernel& kernel = interpolationKernel();
    std::vector<std::int16_t> table(1024 + 48);
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
    }
    const std::int16_t* samples = table.data() + 24;
    double position = 0.0;
    float sum = 0.0f;
    for (auto _ : state) {
        sum += kernel.interpolate(samples, position);
        position += 0.6385;
        if (position >= 1024.0) {
            position -= 1024.0;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterpolationKernelRead);

} // namespace
} // namespace tonegraph
