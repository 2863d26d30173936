// A one-module stage for the effect benchmarks: a source module whose stereo block feeds input 0
// of the module under test, and an output block of its own, without a patch around them.
#pragma once

#include "engine/Instrument.h"
#include "graph/Module.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace tonegraph::bench {

inline constexpr double kBenchRate = 44100.0;

struct Stage {
    // make(Instrument&) builds the module under test in slot 1 or later; its sample rate and block
    // size are set here.
    template <typename Make>
    explicit Stage(Make make)
        : instrument(std::make_unique<Instrument>()), source(nullptr, instrument.get(), 0, 100, 1, 0, 0),
          input(2, kBlockFrames), output(2, kBlockFrames), module(make(*instrument)) {
        instrument->setTempo(230.0f);
        source.outputs[0] = &input;
        module->setSampleRate(static_cast<float>(kBenchRate));
        module->setBlockSize(kBlockFrames);
        module->inputs[0] = {&source, 0};
        module->outputs[0] = &output;
        module->reachable = true;
    }
    // Fills the input block with noise of the given amplitude (0: silence). The module adds its
    // tiny anti-denormal noise to it on every block, so one fill serves a whole run.
    void fillInput(float amplitude) noexcept {
        for (int c = 0; c < 2; ++c) {
            for (int n = 0; n < kBlockFrames; ++n) {
                seed = seed * 1664525u + 1013904223u;
                input.channel[c][n] = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
            }
        }
    }
    void block() noexcept {
        module->process(kBlockFrames);
        benchmark::DoNotOptimize(output.channel[1][kBlockFrames - 1]);
    }

    std::unique_ptr<Instrument> instrument;
    Module source;
    SignalBuffer input;
    SignalBuffer output;
    std::unique_ptr<Module> module;
    std::uint32_t seed = 1;
};

// Per-frame (or per channel-sample, samplesPerFrame 2) cost and render speed of `frames` frames
// processed per iteration.
inline void reportRate(benchmark::State& state, double frames, const char* unit,
                       double samplesPerFrame = 1.0) {
    state.counters[unit] =
        benchmark::Counter(frames * samplesPerFrame,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x realtime"] =
        benchmark::Counter(frames / kBenchRate, benchmark::Counter::kIsIterationInvariantRate);
}

// Denormal check: each iteration builds a fresh module (not timed), feeds it loud noise for longer
// than its delay lines are long, so every page of them has been touched (not timed), then times
// `seconds` of silence while its tail dies away through the range where unguarded feedback would
// turn denormal. Compare with the loud-input figure.
template <typename Make> void runTailAfterBurst(benchmark::State& state, Make make, double seconds) {
    const int burstBlocks = static_cast<int>(12.5 * kBenchRate / kBlockFrames);
    const int silentBlocks = static_cast<int>(seconds * kBenchRate / kBlockFrames);
    for (auto _ : state) {
        state.PauseTiming();
        auto stage = std::make_unique<Stage>(make);
        stage->fillInput(1.0f);
        for (int b = 0; b < burstBlocks; ++b) {
            stage->block();
        }
        stage->fillInput(0.0f);
        state.ResumeTiming();
        for (int b = 0; b < silentBlocks; ++b) {
            stage->block();
        }
        state.PauseTiming();
        stage.reset();
        state.ResumeTiming();
    }
    reportRate(state, static_cast<double>(silentBlocks) * kBlockFrames, "ns/frame");
}

} // namespace tonegraph::bench
