// Cost of the delay per stereo frame at the song's usual settings (a beat-synchronised ping-pong
// with both feedback filters), and the denormal check: echoes dying away in silence must cost what
// loud input costs.
#include "EffectBenchSupport.h"
#include "modules/audio/DelayModule.h"

namespace tonegraph {
namespace {

using bench::Stage;

auto delayMaker(float feedback, bool filters) {
    return [feedback, filters](Instrument& instrument) {
        auto delay = std::make_unique<DelayModule>(nullptr, &instrument, 1, 10);
        delay->setParameter(1, 5.0f); // a beat
        delay->setParameter(3, feedback);
        delay->setParameter(4, 0.0f);
        delay->setParameter(5, -6.0f);
        delay->setParameter(6, 2.0f); // ping-pong
        if (filters) {
            delay->setParameter(7, 1.0f);
            delay->setParameter(8, 40.0f);
            delay->setParameter(9, 2.0f);
            delay->setParameter(10, 100.0f);
        }
        return delay;
    };
}

void run(benchmark::State& state, bool filters) {
    Stage stage(delayMaker(-6.0f, filters));
    stage.fillInput(0.5f);
    for (auto _ : state) {
        stage.block();
    }
    bench::reportRate(state, kBlockFrames, "ns/frame");
}

void BM_DelayPingPong(benchmark::State& state) {
    run(state, false);
}
BENCHMARK(BM_DelayPingPong);

void BM_DelayPingPongFiltered(benchmark::State& state) {
    run(state, true);
}
BENCHMARK(BM_DelayPingPongFiltered);

void BM_DelayTailAfterBurst(benchmark::State& state) {
    // -60 dB per second: twenty seconds take the echoes far below the smallest float.
    bench::runTailAfterBurst(state, delayMaker(-60.0f, true), 20.0);
}
BENCHMARK(BM_DelayTailAfterBurst)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tonegraph
