#include "modules/oscillators/WavetableSet.h"

#include "dsp/Fft.h"
#include "dsp/Maths.h"
#include "dsp/Numeric.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tonegraph {

namespace {

// The quarter turn added to every phase, as a float (1.570796): sin(x - phase) becomes the bin
// (a cos(phase + quarter), a sin(phase + quarter)).
constexpr float kQuarterTurn = 1.570796f;
constexpr int kMaxPeriodLength = 1024;
// Rounding of exact pitches: see tableIndexFor.
constexpr double kIndexTolerance = 1.0 / 1024;
constexpr double kTinyFrequency = 1e-9;

// A scaled sample to 16 bits: truncated, saturated to +-32767 (mip levels above 0 can exceed the
// scale of level 0); NaN gives 0.
std::int16_t toSample(float value) noexcept {
    if (!(value == value)) {
        return 0;
    }
    return static_cast<std::int16_t>(std::clamp(value, -32767.0f, 32767.0f));
}

// The guard samples continue the table cyclically on both sides; a table shorter than the guard
// repeats several times.
void fillGuards(Wavetable& table) noexcept {
    const int length = table.length;
    std::int16_t* samples = table.samples;
    for (int i = 0; i < table.guard; ++i) {
        samples[length + i] = samples[i % length];
        samples[i - table.guard] = samples[((i - table.guard) % length + length) % length];
    }
}

void silence(Wavetable& table) noexcept {
    std::fill(table.samples - table.guard, table.samples + table.length + table.guard, std::int16_t{0});
}

// The real inverse transform of the bins at length n, without normalisation: bin k - 1 becomes
// harmonic k (k = 1 .. n/2 - 1), sum of re cos(2 pi j k / n) + im sin(2 pi j k / n); bin n/2 - 1
// gives only the Nyquist term 0.5 re (-1)^j; no direct current. n = 2 gives +-re of bin 0, n = 1
// gives 0.
void inverseTransform(const std::complex<float>* bins, int n, std::complex<double>* work,
                      float* out) noexcept {
    if (n == 1) {
        out[0] = 0.0f;
        return;
    }
    if (n == 2) {
        out[0] = bins[0].real();
        out[1] = -bins[0].real();
        return;
    }
    // As a Hermitian spectrum X: X[k] = conj(bin k - 1) / 2, X[n/2] = re(bin n/2 - 1) / 2.
    const int half = n / 2;
    work[0] = 0.0;
    for (int k = 1; k < half; ++k) {
        work[k] = {0.5 * bins[k - 1].real(), -0.5 * bins[k - 1].imag()};
    }
    work[half] = {0.5 * bins[half - 1].real(), 0.0};
    fftInverseReal(work, out, n);
}

// The largest |x| of the samples; infinity when any sample is not finite.
float largestMagnitude(const float* samples, int count) noexcept {
    float largest = 0.0f;
    for (int j = 0; j < count; ++j) {
        if (!std::isfinite(samples[j])) {
            return HUGE_VALF;
        }
        largest = std::max(largest, std::fabs(samples[j]));
    }
    return largest;
}

std::complex<float> binOf(float amplitude, float phase) noexcept {
    const float angle = phase + kQuarterTurn;
    return {amplitude * maths::cos(angle), amplitude * maths::sin(angle)};
}

// Which part of a spread profile lies in the spectrum: false when a bound is not finite or the
// band lies outside 0 .. count - 1; otherwise the clamped bounds rounded outwards.
bool bandRange(float low, float high, int count, int& lo, int& hi) noexcept {
    if (!std::isfinite(low) || !std::isfinite(high)) {
        return false;
    }
    const float last = static_cast<float>(count - 1);
    if (high < 0.0f || low > last) {
        return false;
    }
    lo = static_cast<int>(std::floor(std::clamp(low, 0.0f, last)));
    hi = static_cast<int>(std::ceil(std::clamp(high, 0.0f, last)));
    return true;
}

// exp(-(i - centre)^2 / (2 w^2)) for i = first, first + 1, ... without an exponential per entry:
// with d = i - centre each value is the one before times exp(-(2d + 1) / (2 w^2)), and that factor
// shrinks by exp(-1 / w^2) per step. In double, the error after the at most 32768 steps of a band
// stays near 1e-12 relative, far below float resolution; over a band of +-3w no term underflows.
class BellWalk {
public:
    BellWalk(int first, float centre, float twoWidthSquared) noexcept {
        const double d = static_cast<double>(first) - static_cast<double>(centre);
        const double s = twoWidthSquared;
        value = maths::exp(-d * d / s);
        ratio = maths::exp(-(2.0 * d + 1.0) / s);
        step = maths::exp(-2.0 / s);
    }
    float next() noexcept {
        const auto current = static_cast<float>(value);
        value *= ratio;
        ratio *= step;
        return current;
    }

private:
    double value;
    double ratio;
    double step;
};

// How a note's table is laid out: its frequency, the period length (a power of two near the
// oversampled rate's samples per period, at most 1024), the number of periods in the table, and
// which random phase table it uses.
struct NoteLayout {
    double frequency;
    int periodLength;
    int periods;
    int phaseTable;
};

NoteLayout noteLayout(int note, int size) noexcept {
    NoteLayout layout{};
    layout.frequency = 440.0 * maths::pow(2.0, (note - 69) / 12.0);
    const auto samplesPerPeriod = static_cast<float>(WavetableSet::kOversampledRate / layout.frequency);
    const int exponent = std::ilogb(samplesPerPeriod); // floor(log2(q)), exactly
    layout.periodLength = std::min(1 << std::clamp(exponent, 0, 30), kMaxPeriodLength);
    layout.periodLength = std::min(layout.periodLength, size);
    layout.periods = size / layout.periodLength;
    layout.phaseTable = std::clamp(10 - exponent, 0, RandomPhaseTables::kTables - 1);
    return layout;
}

} // namespace

bool isValidSpreadProfile(int profile, std::string* why) {
    if (profile >= 0 && profile < kSpreadProfileCount) {
        return true;
    }
    if (why != nullptr) {
        *why = "spread profile " + std::to_string(profile) +
               " does not exist (0 Gaussian, 1 box, 2 inverted Gaussian, 3 single bin)";
    }
    return false;
}

void addSpreadProfile(float* spectrum, int count, int profile, float amplitude, float centre,
                      float width) noexcept {
    int lo = 0;
    int hi = 0;
    switch (profile) {
    case 0: // Gaussian
    case 2: // inverted Gaussian
    {
        const float twoWidthSquared = 2.0f * width * width;
        if (!(twoWidthSquared > 0.0f && std::isfinite(twoWidthSquared)) ||
            !bandRange(centre - 3.0f * width, centre + 3.0f * width, count, lo, hi)) {
            return;
        }
        if (profile == 0) {
            const float scale = amplitude / width;
            BellWalk bell(lo, centre, twoWidthSquared);
            for (int i = lo; i <= hi; ++i) {
                spectrum[i] += scale * bell.next();
            }
            return;
        }
        float sum = 0.0f;
        BellWalk first(lo, centre, twoWidthSquared);
        for (int i = lo; i <= hi; ++i) {
            sum += 1.0f - first.next();
        }
        if (sum > 0.0001f) {
            const float scale = amplitude / sum;
            BellWalk second(lo, centre, twoWidthSquared);
            for (int i = lo; i <= hi; ++i) {
                spectrum[i] += scale * (1.0f - second.next());
            }
        }
        return;
    }
    case 1: // box
    {
        if (!bandRange(centre - width, centre + width, count, lo, hi) || hi < lo) {
            return;
        }
        const int d = hi - lo;
        if (d == 0) {
            spectrum[lo] += amplitude; // a box of no width: everything on its one entry
            return;
        }
        const float share = amplitude / static_cast<float>(d);
        for (int i = lo; i <= hi; ++i) {
            spectrum[i] += share;
        }
        return;
    }
    case 3: // single bin
        if (centre > -1.0f && centre < static_cast<float>(count)) {
            spectrum[static_cast<int>(centre)] += amplitude;
        }
        return;
    default:
        return;
    }
}

const RandomPhaseTables& randomPhaseTables() {
    static const RandomPhaseTables tables = [] {
        RandomPhaseTables t;
        constexpr int kDrawnLength = 65536;
        RandomGenerator generator{4266691386u}; // used as the state itself
        auto draw = [&] { return static_cast<float>((generator.next() + 1.0f) * 0.5f * 6.283185307179586); };
        for (std::vector<float>& table : t.phases) {
            table.assign(RandomPhaseTables::kLength, 0.0f);
        }
        for (int i = 0; i < kDrawnLength; ++i) {
            const float phase = draw();
            if (i < RandomPhaseTables::kLength) {
                t.phases[0][i] = phase;
            }
        }
        for (int table = 1; table < RandomPhaseTables::kTables; ++table) {
            for (int j = kDrawnLength / 2 - 1; j >= 0; --j) {
                if (2 * j + 1 < RandomPhaseTables::kLength) {
                    t.phases[table][2 * j + 1] = t.phases[table - 1][j];
                }
                const float phase = draw();
                if (2 * j < RandomPhaseTables::kLength) {
                    t.phases[table][2 * j] = phase;
                }
            }
        }
        return t;
    }();
    return tables;
}

WavetableSet::WavetableSet(int size, bool perNote)
    : tableSize(size), perNote(perNote), bins(static_cast<std::size_t>(size / 2 + 1)),
      work(static_cast<std::size_t>(size / 2 + 1)), buffer(1, size) {
    prepareFft();
    // A mip-mapped set has a level for every length from size down to 1: log2(size) + 1 of them.
    const int count = perNote ? kNoteCount : static_cast<int>(std::bit_width(static_cast<unsigned>(size)));
    tables.resize(static_cast<std::size_t>(count));
    if (perNote) {
        randomPhaseTables();
        spreadSpectrum.assign(static_cast<std::size_t>(size / 2), 0.0f);
        // One page-aligned block per table: a table's pages are touched only when it is generated.
        const std::size_t page = ReservedMemory::pageSize();
        const std::size_t tableBytes = static_cast<std::size_t>(size + 2 * kGuard) * sizeof(std::int16_t);
        const std::size_t stride = (tableBytes + page - 1) / page * page;
        noteStorage = std::make_unique<ReservedMemory>(stride * static_cast<std::size_t>(count));
        auto* base = static_cast<unsigned char*>(noteStorage->data());
        for (int i = 0; i < count; ++i) {
            Wavetable& table = tables[i];
            table.samples =
                reinterpret_cast<std::int16_t*>(base + stride * static_cast<std::size_t>(i)) + kGuard;
            table.length = size;
            const NoteLayout layout = noteLayout(i, size);
            table.periodLength = layout.periodLength;
            table.periods = layout.periods;
        }
    } else {
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) {
            total += static_cast<std::size_t>((size >> i) + 2 * kGuard);
        }
        mipStorage = allocateArray<std::int16_t>(total);
        std::size_t offset = 0;
        for (int i = 0; i < count; ++i) {
            Wavetable& table = tables[i];
            table.length = size >> i;
            table.samples = mipStorage.get() + offset + kGuard;
            table.periods = 1;
            table.periodLength = table.length;
            offset += static_cast<std::size_t>(table.length + 2 * kGuard);
        }
    }
    for (int i = 0; i < count; ++i) {
        tables[i].index = i;
        tables[i].guard = kGuard;
    }
}

std::size_t WavetableSet::residentTableBytes() const {
    return noteStorage ? noteStorage->residentBytes() : 0;
}

void WavetableSet::buildFromSpectrum(const Spectrum& spectrum) noexcept {
    const int count = std::min(spectrum.count, kChainHarmonics);
    bool finite = true;
    for (int k = 0; k < count; ++k) {
        finite = finite && std::isfinite(spectrum.amplitudes[k]) && std::isfinite(spectrum.phases[k]);
    }
    if (!perNote) {
        if (finite) {
            buildMipTables(spectrum);
        } else {
            std::for_each(tables.begin(), tables.end(), silence);
        }
        return;
    }
    // A non-finite spectrum is kept as silence: the tables then spread nothing.
    for (int k = 0; k < kChainHarmonics; ++k) {
        harmonics.amplitudes[k] = finite && k < count ? spectrum.amplitudes[k] : 0.0f;
        harmonics.phases[k] = finite && k < count ? spectrum.phases[k] : 0.0f;
    }
    peak = 1.0f;
    for (Wavetable& table : tables) {
        table.dirty = true;
    }
}

void WavetableSet::buildMipTables(const Spectrum& spectrum) noexcept {
    const int half = tableSize / 2;
    for (int k = 0; k < half; ++k) {
        bins[k] = k < spectrum.count && k < kChainHarmonics
                      ? binOf(spectrum.amplitudes[k], spectrum.phases[k])
                      : std::complex<float>{};
    }
    float* out = buffer.channel[0];
    float scale = 0.0f;
    for (Wavetable& table : tables) {
        const int n = table.length;
        inverseTransform(bins.data(), n, work.data(), out);
        if (table.index == 0) {
            // Every level takes the scale of the full table, whose loudest sample reaches full scale.
            const float peakLevel = largestMagnitude(out, n);
            if (!(peakLevel > 0.0f && std::isfinite(peakLevel))) {
                std::for_each(tables.begin(), tables.end(), silence); // no sound: silent tables
                return;
            }
            scale = 1.0f / peakLevel;
        }
        for (int j = 0; j < n; ++j) {
            table.samples[j] = toSample(out[j] * scale * 32767.0f);
        }
        fillGuards(table);
    }
}

const Wavetable& WavetableSet::tableFor(int index) noexcept {
    Wavetable& table = tables[static_cast<std::size_t>(std::clamp(index, 0, tableCount() - 1))];
    if (perNote && table.dirty) {
        generateNoteTable(table);
        table.dirty = false;
    }
    return table;
}

int WavetableSet::tableIndexFor(double frequencyHz, double sampleRate) const noexcept {
    double frequency = std::fabs(frequencyHz);
    if (!(frequency > kTinyFrequency)) {
        frequency = kTinyFrequency;
    }
    // Note 0 (440 x 2^-5.75 Hz) and twelve tables per octave, or one level per octave from the
    // frequency whose cycle is table 0's length at the sample rate.
    const double base = perNote ? 440.0 * maths::exp2(-5.75) : sampleRate / tableSize;
    const double perOctave = perNote ? 12.0 : 1.0;
    // Exact pitches: a note's frequency, computed in float from its number and taken back through
    // the logarithm, lands a few units of rounding either side of the note's boundary, and a plain
    // floor would pick the table below for about a quarter of the notes. Moving every boundary down
    // by 1/1024 of a table (0.1 cent per note, far above the rounding, far below hearing) lets each
    // exact pitch choose its own table. The shift is safe: the higher table holds fewer harmonics, so
    // using it a little early never adds aliasing.
    const double position = maths::log2(frequency / base) * perOctave + kIndexTolerance;
    if (!(position >= 0.0)) {
        return 0; // also a base that is not a positive number
    }
    const int last = tableCount() - 1;
    return position >= last ? last : static_cast<int>(position);
}

void WavetableSet::spreadHarmonics(const Wavetable& table, double frequencyHz) noexcept {
    const SpreadSettings& s = spread;
    const int count = tableSize / 2;
    float* spectrum = spreadSpectrum.data();
    std::fill(spectrum, spectrum + count, 0.0f);
    RandomGenerator generator = RandomGenerator::fromIndex(static_cast<std::uint32_t>(s.seed));
    const int note = table.index;
    // (1 + bandwidthPerOctave)^((note - 48) / 12), as two powers: -1.3333334 is -16/12 in float.
    // A growth factor that is not positive has no such power for every note (0 to a negative power,
    // a negative number to a fraction): such settings spread nothing.
    const float growth = s.bandwidthPerOctave + 1.0f;
    if (!(growth > 0.0f)) {
        return;
    }
    const float octaveWidening =
        maths::pow(growth, static_cast<float>(note - 64) / 12.0f) / maths::pow(growth, -1.3333333730697632f);
    const float inverseFrequency = 1.0f / static_cast<float>(frequencyHz);
    const float withinOctave = maths::pow(2.0f, static_cast<float>(note % 12) / 12.0f);
    const auto periods = static_cast<float>(table.periods);
    const int harmonicCount = std::min(table.periodLength, kChainHarmonics);
    for (int k = 1; k <= harmonicCount; ++k) {
        const float amplitude = harmonics.amplitudes[k - 1];
        if (!(amplitude > 0.0f)) {
            continue; // no sound, and no random draw
        }
        const auto harmonic = static_cast<float>(k);
        const float octaves = log2(harmonic) + 1.0f;
        const float x = s.logHarmonics != 0 ? octaves : harmonic;
        const float width = maths::pow(x, s.bandwidthExponent) * inverseFrequency / withinOctave *
                                s.bandwidth * periods * octaveWidening +
                            0.5f;
        const float displacement = standardNormal(generator);
        // Bin k x periods is entry k x periods - 1.
        const float centre = (displacement * maths::pow(octaves, s.scatterExponent) * s.scatter + 1.0f) *
                                 ((octaves - 1.0f) * s.stretch + 1.0f) * harmonic * periods -
                             1.0f;
        addSpreadProfile(spectrum, count, s.profile, amplitude, centre, width);
    }
}

void WavetableSet::generateNoteTable(Wavetable& table) noexcept {
    const NoteLayout layout = noteLayout(table.index, tableSize);
    spreadHarmonics(table, layout.frequency);
    const float* phases = randomPhaseTables().phases[layout.phaseTable].data();
    const int count = tableSize / 2;
    for (int i = 0; i < count; ++i) {
        const float amplitude = spreadSpectrum[i];
        bins[i] = amplitude != 0.0f ? binOf(amplitude, phases[i]) : std::complex<float>{};
    }
    float* out = buffer.channel[0];
    inverseTransform(bins.data(), tableSize, work.data(), out);
    const float largest = largestMagnitude(out, tableSize);
    if (!std::isfinite(largest)) {
        silence(table);
        return;
    }
    if (largest > 0.0f) {
        const float scale = peak / largest;
        for (int j = 0; j < tableSize; ++j) {
            out[j] *= scale;
        }
    }
    for (int j = 0; j < tableSize; ++j) {
        table.samples[j] = toSample(out[j] * 32767.0f);
    }
    fillGuards(table);
}

} // namespace tonegraph
