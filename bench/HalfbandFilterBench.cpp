// Cost of the half-band resampler: one stereo block of 256 base-rate frames doubled or halved.
#include "modules/audio/HalfbandFilter.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace tonegraph {
namespace {

// Base-rate frames per block: upsample writes twice this many, and downsample reads twice this
// many.
constexpr int kFrames = 256;
constexpr double kSampleRate = 44100.0;

// Each iteration handles 2 × 256 = 512 channel samples, and 256 / 44100 ≈ 5.8 ms of audio, so "x
// realtime" is that span over the time one iteration takes.
void reportRates(benchmark::State& state) {
    // Per base-rate channel sample, and stereo base-rate frames against real time.
    state.counters["ns/sample"] = benchmark::Counter(
        2.0 * kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x realtime"] =
        benchmark::Counter(kFrames / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

void fill(SignalBuffer& buffer) {
    for (int c = 0; c < buffer.channelCount; ++c) {
        for (int i = 0; i < buffer.length; ++i) {
            // The channel index shifts the phase by c radians, so the two channels differ.
            buffer.channel[c][i] = static_cast<float>(std::sin(0.01 * i + c));
        }
    }
}

void BM_HalfbandUpsample(benchmark::State& state) {
    HalfbandFilter filter;
    // The filter is reset only here, so each iteration runs on the state the previous block left
    // behind.
    filter.reset();
    filter.design();
    SignalBuffer in(2, kFrames);
    SignalBuffer out(2, 2 * kFrames);
    fill(in);
    for (auto _ : state) {
        filter.upsample(out, in, kFrames);
        // The last sample of channel 1 is the final value written, which keeps the whole block
        // live.
        benchmark::DoNotOptimize(out.channel[1][2 * kFrames - 1]);
    }
    reportRates(state);
}
BENCHMARK(BM_HalfbandUpsample);

void BM_HalfbandDownsample(benchmark::State& state) {
    HalfbandFilter filter;
    filter.reset();
    filter.design();
    SignalBuffer in(2, 2 * kFrames);
    SignalBuffer out(2, kFrames);
    fill(in);
    for (auto _ : state) {
        // The count is in base-rate frames for both directions: the input buffer here holds twice
        // as many.
        filter.downsample(out, in, kFrames);
        benchmark::DoNotOptimize(out.channel[1][kFrames - 1]);
    }
    reportRates(state);
}
BENCHMARK(BM_HalfbandDownsample);

} // namespace
} // namespace tonegraph
