// Cost of the chorus, shaper, shelving equaliser and ring modulator at typical song settings: one
// stereo block of 256 frames through the module, built by the factory in an instrument's effect
// chain and fed from voice-sum inputs. Also the equaliser and shaper on silence after a loud
// burst, which shows whether their recursive filters ever fall into denormal numbers.
#include "engine/Instrument.h"
#include "graph/Module.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <utility>

namespace tonegraph {
namespace {

constexpr int kChorus = 11;
constexpr int kEqualiser = 13;
constexpr int kRingModulator = 14;
constexpr int kShaper = 15;
constexpr int kVoiceInput = 4;
constexpr int kEffectSlot = kInstrumentOutputSlot;

void edit(Instrument& instrument, int op, int a, int b, int c = 0, int d = 0) {
    EditCommand command;
    command.patchKind = kInstrumentAudioPatch;
    command.op = op;
    if (op == kCreateModule) {
        command.moduleType = a;
        command.sourceModule = b;
    } else {
        command.sourceModule = a;
        command.targetModule = b;
        command.targetInput = c;
        command.sourceOutput = d;
    }
    instrument.postEdit(command);
}

// An instrument whose effect chain holds `inputs` voice-sum sources (slots 0, 1) feeding the
// effect of the given kind in the output slot, with the given parameter values (from index 1).
struct EffectChain {
    EffectChain(int kind, int inputs, std::initializer_list<float> values)
        : instrument(std::make_unique<Instrument>()) {
        instrument->broadcastSampleRate(kSampleRate);
        instrument->setBlockSize(kBlockFrames);
        instrument->setTempo(230.0f);
        for (int i = 0; i < inputs; ++i) {
            edit(*instrument, kCreateModule, kVoiceInput, i);
        }
        edit(*instrument, kCreateModule, kind, kEffectSlot);
        for (int i = 0; i < inputs; ++i) {
            edit(*instrument, kConnect, i, kEffectSlot, i);
        }
        instrument->processEvents(0);
        effect = instrument->audioPatch.moduleAt(kEffectSlot);
        int index = 1;
        for (float value : values) {
            effect->setParameter(index++, value);
        }
        for (int i = 0; i < inputs; ++i) {
            fill(*instrument->audioPatch.moduleAt(i)->outputs[0], 1.0f, 220.0 * (i + 1));
        }
    }

    static void fill(SignalBuffer& buffer, float amplitude, double hertz) {
        for (int c = 0; c < buffer.channelCount; ++c) {
            for (int n = 0; n < buffer.length; ++n) {
                buffer.channel[c][n] =
                    amplitude *
                    static_cast<float>(std::sin(2.0 * 3.141592653589793 * hertz * n / kSampleRate + c));
            }
        }
    }

    std::unique_ptr<Instrument> instrument;
    Module* effect = nullptr;
};

void reportRates(benchmark::State& state) {
    state.counters["ns/frame"] = benchmark::Counter(
        kBlockFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x realtime"] =
        benchmark::Counter(kBlockFrames / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

void run(benchmark::State& state, EffectChain& chain) {
    for (auto _ : state) {
        chain.effect->process(kBlockFrames);
        chain.instrument->advanceBeat();
        benchmark::DoNotOptimize(chain.effect->outputs[0]->channel[1][kBlockFrames - 1]);
    }
    reportRates(state);
}

void BM_Chorus(benchmark::State& state) {
    // Copies per channel from the argument; 15 ms centre, 3 ms sweep at 0.5 Hz, 2 ms of noise.
    const auto copies = static_cast<float>(state.range(0));
    EffectChain chain(kChorus, 1,
                      {copies, 0.015f, 0.003f, 0.5f, 1.0f, 0.5f, 0.002f, 0.0f, -3.0f, 0.3f, 0.5f});
    run(state, chain);
}
BENCHMARK(BM_Chorus)->Arg(2)->Arg(4);

void BM_Shaper(benchmark::State& state) {
    // Curve from the argument (0 tanh, 1 soft clip, 2 hard clip); +12 dB drive, -6 dB level.
    EffectChain chain(kShaper, 1, {static_cast<float>(state.range(0)), 12.0f, -6.0f, 0.5f});
    run(state, chain);
}
BENCHMARK(BM_Shaper)->Arg(0)->Arg(1)->Arg(2);

void BM_ShelvingEq(benchmark::State& state) {
    EffectChain chain(kEqualiser, 1, {3.0f, -2.0f, 200.0f, 6000.0f});
    run(state, chain);
}
BENCHMARK(BM_ShelvingEq);

void BM_RingModulator(benchmark::State& state) {
    EffectChain chain(kRingModulator, 2, {0.0f, -6.0f, -6.0f});
    run(state, chain);
}
BENCHMARK(BM_RingModulator);

// One loud block, then silence for as long as the benchmark runs: the per-block time must stay
// that of ordinary signal.
void silenceAfterBurst(benchmark::State& state, EffectChain& chain) {
    SignalBuffer& input = *chain.instrument->audioPatch.moduleAt(0)->outputs[0];
    EffectChain::fill(input, 30.0f, 3000.0);
    chain.effect->process(kBlockFrames);
    input.clear();
    run(state, chain);
}

void BM_ShelvingEqSilenceAfterBurst(benchmark::State& state) {
    EffectChain chain(kEqualiser, 1, {3.0f, -2.0f, 200.0f, 6000.0f});
    silenceAfterBurst(state, chain);
}
BENCHMARK(BM_ShelvingEqSilenceAfterBurst);

void BM_ShaperSilenceAfterBurst(benchmark::State& state) {
    EffectChain chain(kShaper, 1, {1.0f, 12.0f, -6.0f, 0.5f});
    silenceAfterBurst(state, chain);
}
BENCHMARK(BM_ShaperSilenceAfterBurst);

void BM_RingModulatorSilentInputs(benchmark::State& state) {
    // Both inputs silent apart from the dither: the product of two dithers is far below the
    // smallest normal float.
    EffectChain chain(kRingModulator, 2, {0.0f, -200.0f, -200.0f});
    chain.instrument->audioPatch.moduleAt(0)->outputs[0]->clear();
    chain.instrument->audioPatch.moduleAt(1)->outputs[0]->clear();
    run(state, chain);
}
BENCHMARK(BM_RingModulatorSilentInputs);

} // namespace
} // namespace tonegraph
