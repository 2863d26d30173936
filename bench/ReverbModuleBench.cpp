// Cost of the reverb per stereo frame at the song's usual settings (a mid-sized room with damping
// and a slow sweep), and the denormal check: a tail dying away in silence must cost what loud
// input costs.
#include "EffectBenchSupport.h"
#include "modules/audio/ReverbModule.h"

namespace tonegraph {
namespace {

using bench::Stage;

auto reverbMaker(float lowDecay, float highDecay) {
    return [lowDecay, highDecay](Instrument& instrument) {
        auto reverb = std::make_unique<ReverbModule>(nullptr, &instrument, 1, 12);
        const float values[] = {0, 7, 20, lowDecay, highDecay, 0.7f, 0.05f, 30, 60, 0, -6};
        for (int i = 0; i < 11; ++i) {
            reverb->setParameter(i + 1, values[i]);
        }
        return reverb;
    };
}

void BM_Reverb(benchmark::State& state) {
    Stage stage(reverbMaker(-20.0f, -40.0f));
    stage.fillInput(0.5f);
    for (auto _ : state) {
        stage.block();
    }
    bench::reportRate(state, kBlockFrames, "ns/frame");
}
BENCHMARK(BM_Reverb);

void BM_ReverbTailAfterBurst(benchmark::State& state) {
    // -60 dB per second: twenty seconds take the tail far below the smallest float.
    bench::runTailAfterBurst(state, reverbMaker(-60.0f, -120.0f), 20.0);
}
BENCHMARK(BM_ReverbTailAfterBurst)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tonegraph
