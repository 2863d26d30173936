// Cost of the biquad cascade at the filter's usual shape: a fourth-order low-pass (two sections)
// and the peaking section, over one channel of a 256-frame block, with fixed or gliding
// coefficients.
#include "modules/audio/BiquadCascade.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace tonegraph {
namespace {

constexpr int kFrames = 256;
constexpr double kSampleRate = 44100.0;

void design(FilterSection* bank, double cutoff) {
    bank[0].copyCoefficients(kButterworth4A);
    bank[0].bilinear(cutoff, kSampleRate);
    bank[1].copyCoefficients(kButterworth4B);
    bank[1].bilinear(cutoff, kSampleRate);
    bank[2].copyCoefficients(peakingSection(cutoff, 12.0, 4.0, kSampleRate));
}

void run(benchmark::State& state, bool glide) {
    BiquadCascade cascade;
    cascade.count = 3;
    design(cascade.sections, 1000.0);
    design(cascade.targets, 1000.0);
    std::vector<float> block(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        block[i] = static_cast<float>(std::sin(0.05 * i));
    }
    bool up = false;
    for (auto _ : state) {
        if (glide) {
            // Moving targets as a modulated cutoff gives them; the design is not timed.
            state.PauseTiming();
            design(cascade.targets, up ? 1200.0 : 1000.0);
            up = !up;
            state.ResumeTiming();
        }
        cascade.process(block.data(), block.data(), kFrames);
        benchmark::DoNotOptimize(block[kFrames - 1]);
    }
    state.counters["ns/channel-sample"] = benchmark::Counter(
        kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x realtime"] =
        benchmark::Counter(kFrames / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

// The same over a stereo pair filtered alike, as the filter module and the equaliser run it; the
// figure is per channel-sample, so a pair that costs one channel's time shows half.
void runPair(benchmark::State& state, bool glide) {
    BiquadCascade left;
    BiquadCascade right;
    left.count = right.count = 3;
    design(left.sections, 1000.0);
    design(left.targets, 1000.0);
    right.copyDesignFrom(left);
    std::vector<float> blockLeft(kFrames);
    std::vector<float> blockRight(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        blockLeft[i] = static_cast<float>(std::sin(0.05 * i));
        blockRight[i] = static_cast<float>(std::cos(0.03 * i));
    }
    bool up = false;
    for (auto _ : state) {
        if (glide) {
            state.PauseTiming();
            design(left.targets, up ? 1200.0 : 1000.0);
            design(right.targets, up ? 1200.0 : 1000.0);
            up = !up;
            state.ResumeTiming();
        }
        BiquadCascade::processPair(left, right, blockLeft.data(), blockLeft.data(), blockRight.data(),
                                   blockRight.data(), kFrames);
        benchmark::DoNotOptimize(blockLeft[kFrames - 1]);
        benchmark::DoNotOptimize(blockRight[kFrames - 1]);
    }
    state.counters["ns/channel-sample"] = benchmark::Counter(
        2 * kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x realtime"] =
        benchmark::Counter(kFrames / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BiquadCascadeFixed(benchmark::State& state) {
    run(state, false);
}
BENCHMARK(BM_BiquadCascadeFixed);

void BM_BiquadCascadeGlide(benchmark::State& state) {
    run(state, true);
}
BENCHMARK(BM_BiquadCascadeGlide);

void BM_BiquadCascadePairFixed(benchmark::State& state) {
    runPair(state, false);
}
BENCHMARK(BM_BiquadCascadePairFixed);

void BM_BiquadCascadePairGlide(benchmark::State& state) {
    runPair(state, true);
}
BENCHMARK(BM_BiquadCascadePairGlide);

} // namespace
} // namespace tonegraph
