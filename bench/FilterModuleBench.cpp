// Cost of the filter module per channel-sample at the song's usual shapes (a resonant 24 dB
// low-pass, the five-section band-pass), with a cutoff modulated every fourth sample, and the
// denormal check: a resonant tail dying away in silence must cost what loud input costs.
#include "EffectBenchSupport.h"
#include "modules/audio/FilterModule.h"

#include <cmath>

namespace tonegraph {
namespace {

using bench::Stage;

struct FilterShape {
    float type;
    float slope;
    float cutoff;
    float peakGain;
    float peakShape;
};

auto filterMaker(FilterShape shape) {
    return [shape](Instrument& instrument) {
        auto filter = std::make_unique<FilterModule>(nullptr, &instrument, 1, 1, 1, true);
        filter->setParameter(1, shape.type);
        filter->setParameter(2, shape.slope);
        filter->setParameter(3, shape.cutoff);
        filter->setParameter(4, shape.peakGain);
        filter->setParameter(5, shape.peakShape);
        filter->setParameter(6, 2.0f);
        return filter;
    };
}

constexpr FilterShape kResonantLowPass{0, 2, 80, 12, 0.5f};
constexpr FilterShape kBandPass{2, 2, 80, 12, 0.5f};

void run(benchmark::State& state, FilterShape shape) {
    Stage stage(filterMaker(shape));
    stage.fillInput(0.5f);
    for (auto _ : state) {
        stage.block();
    }
    bench::reportRate(state, kBlockFrames, "ns/channel-sample", 2.0);
}

void BM_FilterResonantLowPass(benchmark::State& state) {
    run(state, kResonantLowPass);
}
BENCHMARK(BM_FilterResonantLowPass);

void BM_FilterBandPass(benchmark::State& state) {
    run(state, kBandPass);
}
BENCHMARK(BM_FilterBandPass);

void BM_FilterCutoffModulatedEvery4Samples(benchmark::State& state) {
    Stage stage(filterMaker(kResonantLowPass));
    // A control source with a breakpoint every fourth frame: 64 designs per block.
    Module lfo(nullptr, stage.instrument.get(), 0, 101, 1, 0, 0);
    SignalBuffer control(2, kBlockFrames);
    control.layoutControl(11025.0f, static_cast<float>(bench::kBenchRate), kBlockFrames);
    for (int i = 0; i < control.length; ++i) {
        control.channel[0][i] = 12.0f * std::sin(0.1f * static_cast<float>(i));
    }
    control.controlEnd = control.channel[0][0];
    lfo.outputs[0] = &control;
    stage.module->params[0].routes[0] = {&lfo, 2000000, 1.0f};
    stage.fillInput(0.5f);
    for (auto _ : state) {
        stage.block();
    }
    bench::reportRate(state, kBlockFrames, "ns/channel-sample", 2.0);
}
BENCHMARK(BM_FilterCutoffModulatedEvery4Samples);

void BM_FilterTailAfterBurst(benchmark::State& state) {
    // The narrowest resonance rings longest; ten seconds take it far below the smallest float.
    bench::runTailAfterBurst(state, filterMaker({0, 2, 80, 60, 0.0f}), 10.0);
}
BENCHMARK(BM_FilterTailAfterBurst)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tonegraph
