// Cost of the wavetable sets: one lazily generated per-note table, a mip-mapped rebuild, the
// inverse transform alone, and the memory of per-note sets in three tracks.
#include "dsp/Fft.h"
#include "modules/oscillators/WavetableSet.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace tonegraph {
namespace {

Spectrum brightSpectrum() {
    Spectrum saw;
    for (int k = 0; k < kChainHarmonics; ++k) {
        saw.amplitudes[k] = 1.0f / static_cast<float>(k + 1);
    }
    return saw;
}

// One 65536-sample table of a note with all 256 harmonics (note 48: 512 samples per period),
// spread with Gaussian bands; range(0) is the bandwidth exponent in tenths (band widths grow as
// k^exponent: 0.5 moderate, 1.0 very wide upper bands). Target: <= 3 ms.
void BM_NoteTableGeneration(benchmark::State& state) {
    WavetableSet set(65536, true);
    set.spread.profile = 0;
    set.spread.bandwidth = 10.0f;
    set.spread.bandwidthExponent = static_cast<float>(state.range(0)) / 10.0f;
    set.spread.scatter = 0.01f;
    const Spectrum spectrum = brightSpectrum();
    for (auto _ : state) {
        set.buildFromSpectrum(spectrum); // marks the table dirty
        benchmark::DoNotOptimize(set.tableFor(48).samples[0]);
    }
}
BENCHMARK(BM_NoteTableGeneration)->Arg(0)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

// The full rebuild of a mip-mapped set after a spectrum change (11 transforms, 1024 .. 1 points).
void BM_MipmappedRebuild(benchmark::State& state) {
    WavetableSet set(1024, false);
    const Spectrum spectrum = brightSpectrum();
    for (auto _ : state) {
        set.buildFromSpectrum(spectrum);
        benchmark::DoNotOptimize(set.tableFor(0).samples[0]);
    }
}
BENCHMARK(BM_MipmappedRebuild)->Unit(benchmark::kMicrosecond);

// The real inverse transform alone, at the per-note table length.
void BM_InverseRealFft65536(benchmark::State& state) {
    prepareFft();
    const int n = 65536;
    std::vector<std::complex<double>> spectrum(n / 2 + 1);
    std::vector<std::complex<double>> work(n / 2 + 1);
    std::vector<float> out(n);
    for (int k = 1; k < n / 2; ++k) {
        spectrum[k] = {1.0 / k, 0.5 / k};
    }
    for (auto _ : state) {
        work = spectrum;
        fftInverseReal(work.data(), out.data(), n);
        benchmark::DoNotOptimize(out[0]);
    }
}
BENCHMARK(BM_InverseRealFft65536)->Unit(benchmark::kMicrosecond);

double residentMegabytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Three tracks whose voice 0 owns a mip-mapped and a per-note set, each playing range(0) different
// notes: reserved address space against resident memory (MB).
void BM_NoteSetMemoryThreeTracks(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const double start = residentMegabytes();
        std::vector<std::unique_ptr<WavetableSet>> sets;
        for (int track = 0; track < 3; ++track) {
            sets.push_back(std::make_unique<WavetableSet>(1024, false));
            sets.push_back(std::make_unique<WavetableSet>(65536, true));
        }
        const double built = residentMegabytes();
        const Spectrum spectrum = brightSpectrum();
        double reserved = 0;
        double residentTables = 0;
        for (auto& set : sets) {
            set->spread.bandwidth = 10.0f;
            set->buildFromSpectrum(spectrum);
            if (set->isPerNote()) {
                for (int i = 0; i < notes; ++i) {
                    set->tableFor(36 + i);
                }
                reserved += 128.0 * (65536 + 48) * 2 / 1e6;
                residentTables += static_cast<double>(set->residentTableBytes()) / 1e6;
            }
        }
        const double played = residentMegabytes();
        state.counters["reservedTablesMB"] = reserved;
        state.counters["residentTablesMB"] = residentTables;
        state.counters["rssAfterBuildMB"] = built - start;
        state.counters["rssAfterNotesMB"] = played - start;
    }
}
BENCHMARK(BM_NoteSetMemoryThreeTracks)
    ->Arg(0)
    ->Arg(12)
    ->Arg(24)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tonegraph
