// Cost of evaluating the envelope once per sample across attack, decay, sustain and release, in
// both curve families (the owners usually sample it far more sparsely).
#include "modules/control/EnvelopeGenerator.h"

#include <benchmark/benchmark.h>

namespace tonegraph {
namespace {

constexpr double kSampleRate = 44100.0;
constexpr int kSamples = 44100; // one second: attack, decay, sustain, release

void BM_EnvelopeValuePerSample(benchmark::State& state) {
    EnvelopeGenerator envelope;
    envelope.sampleRate = static_cast<float>(kSampleRate);
    envelope.settings.attack = 0.05f;
    envelope.settings.decay = 0.2f;
    envelope.settings.sustain = 0.5f;
    envelope.settings.release = 0.4f;
    envelope.settings.attackCurve = 0.3f;
    envelope.settings.decayCurve = 0.6f;
    envelope.settings.releaseCurve = 0.6f;
    envelope.settings.curveMode = static_cast<int>(state.range(0));
    envelope.settings.releaseMode = 1;
    envelope.start();
    envelope.time = 0.5f;
    envelope.release();
    const float step = static_cast<float>(1.0 / kSampleRate);
    for (auto _ : state) {
        float t = 0.0f;
        float sum = 0.0f;
        for (int i = 0; i < kSamples; ++i) {
            sum += envelope.valueAt(t);
            t += step;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ns/sample"] = benchmark::Counter(kSamples, benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnvelopeValuePerSample)->Arg(0)->Arg(1);

} // namespace
} // namespace tonegraph
