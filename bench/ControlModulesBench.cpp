// Cost of the control modules per block: LFOs at coarse and fine resolution, with and without
// modulation inputs, sample-and-hold, a curve at full resolution, and a typical voice control
// patch. Reported as time per sample of the block and as times realtime.
#include "engine/Instrument.h"
#include "modules/control/ControlCurveModule.h"
#include "modules/control/ControlMultiplyModule.h"
#include "modules/control/LfoModule.h"
#include "modules/control/SampleHoldModule.h"
#include "modules/control/VelocityModule.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace tonegraph {
namespace {

std::unique_ptr<Instrument> preparedInstrument() {
    auto instrument = std::make_unique<Instrument>();
    instrument->broadcastSampleRate(kSampleRate);
    instrument->setBlockSize(kBlockFrames);
    instrument->setTempo(230.0f);
    return instrument;
}

// Puts a module into a control patch as the factory does and returns it.
template <typename Kind> Kind& place(Patch& patch, Voice* voice, Instrument& instrument, int slot, int code) {
    auto module = std::make_unique<Kind>(voice, &instrument, slot, code);
    Kind& placed = *module;
    patch.place(slot, std::move(module));
    placed.setSampleRate(kSampleRate);
    placed.setBlockSize(kBlockFrames);
    EditCommand create;
    create.op = kCreateModule;
    create.sourceModule = slot;
    patch.applyBuildCommand(create, nullptr);
    return placed;
}

void connect(Patch& patch, int from, int to, int input) {
    EditCommand command;
    command.patchKind = kControlPatch;
    command.op = kConnect;
    command.sourceModule = from;
    command.targetModule = to;
    command.targetInput = input;
    patch.applyBuildCommand(command, nullptr);
}

void reportPerSample(benchmark::State& state) {
    const double frames = static_cast<double>(state.iterations()) * kBlockFrames;
    state.counters["per_sample"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter(frames / kSampleRate, benchmark::Counter::kIsRate);
}

// One voice LFO per waveform at 3 Hz: mostly one point per block, fine around corners.
void BM_LfoBlock(benchmark::State& state) {
    auto instrument = preparedInstrument();
    Voice& voice = instrument->voice(0);
    auto& lfo = place<LfoModule>(voice.controlPatch, &voice, *instrument, 16, 0);
    lfo.setParameter(1, static_cast<float>(state.range(0)));
    lfo.setParameter(3, 3.0f);
    lfo.setParameter(4, 1.0f);
    lfo.start(60, 100);
    for (auto _ : state) {
        lfo.process(kBlockFrames);
        benchmark::DoNotOptimize(lfo.outputs[0]->controlEnd);
    }
    reportPerSample(state);
}
BENCHMARK(BM_LfoBlock)->DenseRange(0, 5);

// A raised cosine fast enough for a point every frame: the most expensive layout.
void BM_LfoEveryFrame(benchmark::State& state) {
    auto instrument = preparedInstrument();
    Voice& voice = instrument->voice(0);
    auto& lfo = place<LfoModule>(voice.controlPatch, &voice, *instrument, 16, 0);
    lfo.setParameter(3, 500.0f);
    lfo.setParameter(4, 1.0f);
    lfo.start(60, 100);
    for (auto _ : state) {
        lfo.process(kBlockFrames);
        benchmark::DoNotOptimize(lfo.outputs[0]->controlEnd);
    }
    reportPerSample(state);
}
BENCHMARK(BM_LfoEveryFrame);

// An LFO whose three inputs are other LFOs, read every fourth frame.
void BM_LfoWithModulationInputs(benchmark::State& state) {
    auto instrument = preparedInstrument();
    Voice& voice = instrument->voice(0);
    Patch& patch = voice.controlPatch;
    for (int i = 0; i < 3; ++i) {
        auto& source = place<LfoModule>(patch, &voice, *instrument, 16 + i, 0);
        source.setParameter(1, 4.0f); // squares at 400 Hz: always fine
        source.setParameter(3, 400.0f + 50.0f * i);
        source.setParameter(4, 1.0f);
    }
    auto& lfo = place<LfoModule>(patch, &voice, *instrument, 19, 0);
    lfo.setParameter(1, 1.0f);
    lfo.setParameter(3, 3.0f);
    lfo.setParameter(4, 1.0f);
    lfo.setParameter(6, 2.0f);
    lfo.setParameter(7, 0.5f);
    lfo.setParameter(8, 0.25f);
    for (int i = 0; i < 3; ++i) {
        connect(patch, 16 + i, 19, i);
    }
    patch.startAll(60, 100);
    patch.process(kBlockFrames);
    for (auto _ : state) {
        lfo.process(kBlockFrames);
        benchmark::DoNotOptimize(lfo.outputs[0]->controlEnd);
    }
    reportPerSample(state);
}
BENCHMARK(BM_LfoWithModulationInputs);

void BM_SampleHoldBlock(benchmark::State& state) {
    auto instrument = preparedInstrument();
    Voice& voice = instrument->voice(0);
    auto& module = place<SampleHoldModule>(voice.controlPatch, &voice, *instrument, 16, 2);
    module.setParameter(2, static_cast<float>(state.range(0)));
    module.setParameter(3, 1.0f);
    module.start(60, 100);
    for (auto _ : state) {
        module.process(kBlockFrames);
        benchmark::DoNotOptimize(module.outputs[0]->controlEnd);
    }
    reportPerSample(state);
}
BENCHMARK(BM_SampleHoldBlock)->Arg(5)->Arg(2000);

// A curve after a source with a point every frame (the curve doubles the rate).
void BM_ControlCurveEveryFrame(benchmark::State& state) {
    auto instrument = preparedInstrument();
    Voice& voice = instrument->voice(0);
    Patch& patch = voice.controlPatch;
    auto& source = place<LfoModule>(patch, &voice, *instrument, 16, 0);
    source.setParameter(3, 500.0f);
    source.setParameter(4, 1.0f);
    auto& curve = place<ControlCurveModule>(patch, &voice, *instrument, 17, 9);
    curve.setParameter(1, 0.3f);
    connect(patch, 16, 17, 0);
    patch.process(kBlockFrames);
    for (auto _ : state) {
        curve.process(kBlockFrames);
        benchmark::DoNotOptimize(curve.outputs[0]->controlEnd);
    }
    reportPerSample(state);
}
BENCHMARK(BM_ControlCurveEveryFrame);

// A typical voice control patch: velocity, a vibrato LFO, a sample-and-hold and their product.
void BM_VoiceControlPatch(benchmark::State& state) {
    auto instrument = preparedInstrument();
    Voice& voice = instrument->voice(0);
    Patch& patch = voice.controlPatch;
    place<VelocityModule>(patch, &voice, *instrument, 16, 6);
    auto& lfo = place<LfoModule>(patch, &voice, *instrument, 17, 0);
    lfo.setParameter(3, 5.5f);
    lfo.setParameter(4, 1.0f);
    auto& hold = place<SampleHoldModule>(patch, &voice, *instrument, 18, 2);
    hold.setParameter(2, 8.0f);
    hold.setParameter(3, 1.0f);
    place<ControlMultiplyModule>(patch, &voice, *instrument, 19, 8);
    connect(patch, 17, 19, 0);
    connect(patch, 18, 19, 1);
    patch.startAll(60, 100);
    for (auto _ : state) {
        patch.process(kBlockFrames);
        benchmark::DoNotOptimize(patch.moduleAt(19)->outputs[0]->controlEnd);
    }
    reportPerSample(state);
}
BENCHMARK(BM_VoiceControlPatch);

} // namespace
} // namespace tonegraph
