// Cost of the instrument engine's fixed paths: an idle instrument's block and a note-on that
// has to steal a voice.
#include "engine/Instrument.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace tonegraph {
namespace {

std::unique_ptr<Instrument> preparedInstrument() {
    auto instrument = std::make_unique<Instrument>();
    instrument->broadcastSampleRate(kSampleRate);
    instrument->setBlockSize(kBlockFrames);
    instrument->setTempo(230.0f);
    instrument->broadcastFinishBuild();
    return instrument;
}

void BM_RenderIdleInstrument(benchmark::State& state) {
    auto instrument = preparedInstrument();
    SignalBuffer master(2, kBlockFrames);
    for (auto _ : state) {
        instrument->sounding = true; // keep the whole block path running: controls, patches, silence test
        instrument->render(master);
        benchmark::DoNotOptimize(master.channel[0][0]);
    }
}
BENCHMARK(BM_RenderIdleInstrument);

void BM_NoteOnWithStealing(benchmark::State& state) {
    auto instrument = preparedInstrument();
    for (int key = 0; key < kVoiceCount; ++key) {
        instrument->noteOn(40 + key, 100);
    }
    int key = 0;
    for (auto _ : state) {
        // Every voice is busy: each note-on scores all 32 and steals one.
        instrument->postNoteOn(key & 127, 100);
        instrument->processEvents(kBlockFrames);
        key += 37;
    }
}
BENCHMARK(BM_NoteOnWithStealing);

} // namespace
} // namespace tonegraph
