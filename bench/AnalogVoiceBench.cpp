// Cost of one analog voice: a sawtooth through the envelope amplifier, rendered by its instrument
// (the whole path of a note: pitch, patches, velocity gain, DC blocker, effect chain), and of the
// oscillator alone in each waveform.
#include "engine/Instrument.h"
#include "modules/control/EnvelopeAmpModule.h"
#include "modules/oscillators/AnalogOscillator.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace tonegraph {
namespace {

void post(Instrument& instrument, int patchKind, int op, int a, int b, int c = 0, int d = 0) {
    EditCommand command;
    command.patchKind = patchKind;
    command.op = op;
    if (op == kCreateModule) {
        command.moduleType = a;
        command.sourceModule = b;
    } else {
        command.sourceModule = a;
        command.targetModule = b;
        command.sourceOutput = c;
        command.targetInput = d;
    }
    instrument.postEdit(command);
}

void addCounters(benchmark::State& state) {
    state.counters["ns/sample"] = benchmark::Counter(
        kBlockFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x realtime"] = benchmark::Counter(kBlockFrames / static_cast<double>(kSampleRate),
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

// Saw (voice slot 0) -> envelope amplifier (slot 1) -> gain (slot 32); voice input -> gain in the
// instrument's chain. One note held in its sustain.
void BM_SawThroughEnvelopeAmpVoice(benchmark::State& state) {
    auto instrument = std::make_unique<Instrument>();
    instrument->broadcastSampleRate(kSampleRate);
    instrument->setBlockSize(kBlockFrames);
    instrument->setTempo(230.0f);
    post(*instrument, kVoiceAudioPatch, kCreateModule, 0, 0);
    post(*instrument, kVoiceAudioPatch, kCreateModule, 2, 1);
    post(*instrument, kVoiceAudioPatch, kCreateModule, 3, 32);
    post(*instrument, kVoiceAudioPatch, kConnect, 0, 1);
    post(*instrument, kVoiceAudioPatch, kConnect, 1, 32);
    post(*instrument, kInstrumentAudioPatch, kCreateModule, 4, 0);
    post(*instrument, kInstrumentAudioPatch, kCreateModule, 5, 29);
    post(*instrument, kInstrumentAudioPatch, kConnect, 0, 29);
    instrument->postParameter(1050, 0.01f); // attack
    instrument->postParameter(1060, 0.2f);  // decay
    instrument->postParameter(1070, -6.0f); // sustain, dB
    instrument->postParameter(1080, 0.5f);  // release
    instrument->processEvents(0);
    instrument->broadcastFinishBuild();
    instrument->postNoteOn(57, 100);
    SignalBuffer master(2, kBlockFrames);
    for (int b = 0; b < 100; ++b) {
        instrument->render(master); // past attack and decay
    }
    for (auto _ : state) {
        instrument->render(master);
        benchmark::DoNotOptimize(master.channel[0][0]);
    }
    addCounters(state);
}
BENCHMARK(BM_SawThroughEnvelopeAmpVoice);

// The two modules alone: saw (slot 0) -> envelope amplifier as the voice patch's output, with
// the voice's pitch signal; no instrument around them.
void BM_SawThroughEnvelopeAmpModules(benchmark::State& state) {
    auto instrument = std::make_unique<Instrument>();
    instrument->broadcastSampleRate(kSampleRate);
    instrument->setBlockSize(kBlockFrames);
    post(*instrument, kVoiceAudioPatch, kCreateModule, 0, 0);
    post(*instrument, kVoiceAudioPatch, kCreateModule, 2, 32);
    post(*instrument, kVoiceAudioPatch, kConnect, 0, 32);
    instrument->postParameter(32050, 0.01f); // attack
    instrument->postParameter(32060, 0.2f);  // decay
    instrument->postParameter(32070, -6.0f); // sustain, dB
    instrument->processEvents(0);
    Voice& voice = instrument->voice(0);
    voice.startNote(57, 100, false);
    for (int b = 0; b < 100; ++b) {
        voice.computeBlockPitch(kBlockFrames);
        voice.audioPatch.process(kBlockFrames);
    }
    for (auto _ : state) {
        voice.computeBlockPitch(kBlockFrames);
        voice.audioPatch.process(kBlockFrames);
        benchmark::DoNotOptimize(voice.audioPatch.outputModule()->outputs[0]->channel[0][0]);
    }
    addCounters(state);
}
BENCHMARK(BM_SawThroughEnvelopeAmpModules);

// The oscillator's own process, waveform given by the argument, at 220 Hz.
void BM_AnalogOscillator(benchmark::State& state) {
    auto instrument = std::make_unique<Instrument>();
    instrument->broadcastSampleRate(kSampleRate);
    Voice& voice = instrument->voice(0);
    AnalogOscillator oscillator(&voice, instrument.get(), 0, 0);
    oscillator.setSampleRate(kSampleRate);
    SignalBuffer output(2, kBlockFrames);
    oscillator.outputs[0] = &output;
    oscillator.reachable = true;
    oscillator.setParameter(1, static_cast<float>(state.range(0)));
    oscillator.setParameter(4, 0.3f);
    voice.key = 57;
    voice.computeBlockPitch(kBlockFrames);
    oscillator.start(57, 100);
    for (auto _ : state) {
        oscillator.process(kBlockFrames);
        benchmark::DoNotOptimize(output.channel[0][0]);
    }
    addCounters(state);
}
BENCHMARK(BM_AnalogOscillator)->DenseRange(0, 3);

} // namespace
} // namespace tonegraph
