// Cost of the spectral oscillator: one voice's block in its busiest layouts, and the memory of a
// song whose per-note tables play in three tracks.
#include "ProcessMemory.h"
#include "engine/Instrument.h"
#include "modules/oscillators/SpectralOscillator.h"
#include "song/SongFile.h"
#include "song/Synth.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tonegraph {
namespace {

constexpr int kSlot = 0;

using Program = std::array<float, SpectralOscillator::kParameterCount>;

// A bright spectrum: all 256 harmonics at 1/k, tilted down 3 dB per octave above the eighth.
// Spread mode spreads each harmonic into a Gaussian band with a little scatter.
Program program(bool spread, int unison, bool stereo) {
    Program p{};
    p[2] = static_cast<float>(unison);
    p[3] = 1.5f; // detune, Hz
    p[4] = 0.7f; // second detune, Hz
    p[5] = spread ? 1.0f : 0.0f;
    p[6] = stereo ? 1.0f : 0.0f;
    p[7] = 0;     // Gaussian profile
    p[8] = 20.0f; // bandwidth
    p[9] = 0.6f;  // bandwidth exponent
    p[12] = 0.002f;
    p[16] = 1; // stage 1: add series from entry 0 at 0 dB
    p[20] = 9; // stage 2: tilt above entry 7, -3 dB per octave
    p[21] = 7;
    p[22] = -3;
    return p;
}

// An instrument whose voices hold the oscillator in slot 0, built through the factory.
std::unique_ptr<Instrument> oscillatorInstrument(const Program& p) {
    auto instrument = std::make_unique<Instrument>();
    instrument->broadcastSampleRate(kSampleRate);
    instrument->setBlockSize(kBlockFrames);
    instrument->setTempo(230.0f);
    EditCommand create;
    create.op = kCreateModule;
    create.patchKind = kVoiceAudioPatch;
    create.moduleType = 16;
    create.sourceModule = kSlot;
    instrument->postEdit(create);
    create.moduleType = 5;
    create.sourceModule = kVoiceOutputSlot;
    instrument->postEdit(create);
    EditCommand connect;
    connect.patchKind = kVoiceAudioPatch;
    connect.op = kConnect;
    connect.sourceModule = kSlot;
    connect.targetModule = kVoiceOutputSlot;
    instrument->postEdit(connect);
    for (int i = 0; i < SpectralOscillator::kParameterCount; ++i) {
        instrument->postParameter(kSlot * 1000 + (i + 1) * 10, p[static_cast<std::size_t>(i)]);
    }
    instrument->processEvents(0);
    instrument->broadcastFinishBuild();
    return instrument;
}

void reportRates(benchmark::State& state) {
    // Per output frame (one stereo frame at 44.1 kHz), and frames against real time.
    state.counters["ns/frame"] = benchmark::Counter(
        kBlockFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x realtime"] =
        benchmark::Counter(kBlockFrames / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
}

// One voice's oscillator rendering a block at note 60 (pitch from a to b across the block).
void renderVoice(benchmark::State& state, const Program& p, float from, float to) {
    auto instrument = oscillatorInstrument(p);
    Voice& voice = instrument->voice(0);
    voice.startNote(60, 100, false);
    Module& oscillator = *voice.audioPatch.moduleAt(kSlot);
    auto block = [&] {
        voice.pitch.length = 1;
        voice.pitch.controlStep = kBlockFrames;
        voice.pitch.channel[0][0] = from;
        voice.pitch.controlEnd = to;
        oscillator.process(kBlockFrames);
    };
    block(); // generates the note tables played
    for (auto _ : state) {
        block();
        benchmark::DoNotOptimize(oscillator.outputs[0]->channel[1][kBlockFrames - 1]);
    }
    reportRates(state);
}

// Table mode, four detuned copies (the most reads per frame in steady play). Target: <= 60 ns.
void BM_SpectralTableFourCopies(benchmark::State& state) {
    renderVoice(state, program(false, 2, false), 60.0f, 60.0f);
}
BENCHMARK(BM_SpectralTableFourCopies);

// Spread mode, two stereo copies on one note table.
void BM_SpectralSpreadStereo(benchmark::State& state) {
    renderVoice(state, program(true, 0, true), 60.0f, 60.0f);
}
BENCHMARK(BM_SpectralSpreadStereo);

// Spread mode, two stereo copies whose pitch crosses from note 60's table into note 61's in every
// block: each copy reads both tables (four reads per frame) and crossfades. Target: <= 60 ns.
void BM_SpectralSpreadStereoCrossfading(benchmark::State& state) {
    renderVoice(state, program(true, 0, true), 60.5f, 61.5f);
}
BENCHMARK(BM_SpectralSpreadStereoCrossfading);

// The song: 14 tracks of gain stages; range(0) of them (the first ones) play the oscillator in
// spread mode with the same 64-row pattern of 24 different notes in chords of three.
std::string songJson(int spectralTracks) {
    using nlohmann::json;
    const Program p = program(true, 0, true);
    json tracks = json::array();
    for (int t = 0; t < kTrackCount; ++t) {
        json voice = json::array();
        if (t < spectralTracks) {
            voice.push_back({{"slot", 0}, {"type", 16}, {"parameters", p}});
            voice.push_back({{"slot", 32},
                             {"type", 3},
                             {"parameters", {0, 0, 0, 0}},
                             {"connections", json::array({{{"input", 0}, {"from", 0}}})}});
        } else {
            voice.push_back({{"slot", 32}, {"type", 3}, {"parameters", {0, 0, 0, 0}}});
        }
        tracks.push_back({{"voiceAudio", voice},
                          {"instrumentAudio",
                           json::array({{{"slot", 0}, {"type", 4}},
                                        {{"slot", 29},
                                         {"type", 5},
                                         {"parameters", {0}},
                                         {"connections", json::array({{{"input", 0}, {"from", 0}}})}}})},
                          {"settings", {0, 0.2, 0.5, 128, 1}},
                          {"order", {t < spectralTracks ? 1 : 0, 0, 0, 0}}});
    }
    json notes = json::array();
    for (int chord = 0; chord < 8; ++chord) {
        for (int n = 0; n < 3; ++n) {
            notes.push_back({{"delta", n == 0 && chord > 0 ? 8 : 0},
                             {"key", 40 + chord * 3 + n * 7},
                             {"velocity", 100},
                             {"length", 7}});
        }
    }
    return json({{"tempo", 230},
                 {"silenceThreshold", 5e-05},
                 {"orderLengths", {64, 64, 64, 64}},
                 {"tracks", tracks},
                 {"patterns", json::array({json::array(), notes})}})
        .dump();
}

// Reserved against resident memory of the per-note tables, and the whole process's growth (MB)
// while a song with range(0) spread-mode tracks is built and its first 64 rows are played.
void BM_SpectralSongMemory(benchmark::State& state) {
    const int spectralTracks = static_cast<int>(state.range(0));
    SongBuffers song;
    std::string error;
    if (!encodeSongJson(songJson(spectralTracks), song, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        bench::resetPeakMemory();
        const bench::ProcessMemory start = bench::processMemory();
        auto synth = std::make_unique<Synth>(song.tables());
        const bench::ProcessMemory built = bench::processMemory();
        std::vector<std::int16_t> frames(2 * kBlockFrames);
        while (synth->row() < 64) {
            synth->renderBlock(frames.data());
        }
        const bench::ProcessMemory played = bench::processMemory();
        double resident = 0;
        double reserved = 0;
        for (int t = 0; t < spectralTracks; ++t) {
            const auto& oscillator = dynamic_cast<const SpectralOscillator&>(
                *synth->instrument(t).voice(0).audioPatch.moduleAt(0));
            resident += static_cast<double>(oscillator.noteTables()->residentTableBytes());
            reserved += 128.0 * (65536 + 48) * 2;
        }
        state.counters["noteTablesReservedMB"] = reserved / 1e6;
        state.counters["noteTablesResidentMB"] = resident / 1e6;
        state.counters["rssBuiltMB"] = (built.resident - start.resident) / 1e6;
        state.counters["rssPlayedMB"] = (played.resident - start.resident) / 1e6;
        state.counters["peakMB"] = (played.peak - start.resident) / 1e6;
    }
}
BENCHMARK(BM_SpectralSongMemory)->Arg(0)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tonegraph
