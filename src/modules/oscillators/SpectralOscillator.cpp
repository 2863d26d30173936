#include "modules/oscillators/SpectralOscillator.h"

#include "dsp/Maths.h"
#include "engine/Voice.h"
#include "modules/oscillators/InterpolationKernel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <string>

namespace tonegraph {

namespace {

constexpr int kOversampledFrames = 2 * SpectralOscillator::kMaxFrames;
constexpr int kStages = kChainStages;

// Transpositions beyond the note range change nothing (the pitch is clamped to notes 0 .. 127).
constexpr float kMaxTransposition = 128.0f; // semitones
// Detunes are a few hertz in music; this much keeps every frequency finite and far from the limits.
constexpr float kMaxDetune = 2000.0f; // Hz
constexpr float kHighestNote = 127.0f;
// A read moves by less than one table length per oversampled frame, so one wrap in either
// direction keeps the position inside the table; the margin covers the float rounding of the
// increment's ramp across a block (at most 512 steps of 2^-24 relative). Only increments beyond
// about 1.1 samples per frame on a two-sample table could reach it; no pitch in range does.
constexpr double kLargestIncrementShare = 1.0 - 1.0 / 1024;

// The parameter declarations. Values are checked by the song loader; setParameter still takes
// anything: a value without an integer becomes the neutral setting, others are clamped.
constexpr float kAnyFinite = FLT_MAX;
constexpr const char* kUnisonNames[] = {"one", "two", "four", "twoStereo", "fourStereo"};
constexpr const char* kModeNames[] = {"table", "spread"};
constexpr const char* kSpreadProfileNames[] = {"gaussian", "box", "invertedGaussian", "singleBin"};
// Every value is required in the numeric form. The readable form may leave out those with a
// neutral value: the spreading settings (which table mode ignores) and the stages after the first,
// which default to "none"; the first stage's operator has no default, since without it the
// spectrum stays empty.
constexpr ParameterSpec kParameters[] = {
    {1, "coarse", -kMaxTransposition, kMaxTransposition, false, OutOfRange::Reject, true, "semitones", 0.0f,
     true, "transposition, rounded to whole semitones"},
    {2, "fine", -kMaxTransposition, kMaxTransposition, false, OutOfRange::Reject, true, "semitones", 0.0f,
     true, "fine transposition, added to coarse"},
    {3, "unison", 0, 4, true, OutOfRange::Reject, true, "", 0.0f, true,
     "table mode: the copies played, detuned by detune and detuneSpread; the stereo layouts put "
     "half of them on each channel",
     kUnisonNames},
    {4, "detune", -kMaxDetune, kMaxDetune, false, OutOfRange::Reject, true, "Hz", 0.0f, true,
     "table mode, unison of two or four: each pair of copies plays this far below and above its "
     "centre"},
    {5, "detuneSpread", -kMaxDetune, kMaxDetune, false, OutOfRange::Reject, true, "Hz", 0.0f, true,
     "table mode, unison of four: the centres of the two pairs lie this far below and above the "
     "pitch"},
    {6, "mode", 0, 1, true, OutOfRange::Reject, true, "", 0.0f, true,
     "table: single-cycle tables of the spectrum with unison copies; spread: per-note tables with "
     "every harmonic spread into a band of random phases (a smooth, chorused texture)",
     kModeNames},
    {7, "stereo", 0, 1, true, OutOfRange::Reject, true, "", 0.0f, true,
     "spread mode: 1 adds a second copy, half a period apart, as the right channel"},
    {8, "spreadProfile", 0, kSpreadProfileCount - 1, true, OutOfRange::Reject, true, "", 0.0f, true,
     "spread mode: the shape each harmonic is spread into; singleBin moves it without spreading",
     kSpreadProfileNames},
    {9, "bandwidth", 0, 100000, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spread mode: width of each harmonic's band, about hertz at the first harmonic of note 48; "
     "0 keeps the harmonics narrow"},
    {10, "bandwidthExponent", -8, 8, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spread mode: band widths grow as the harmonic number (or, with logHarmonics, its octave "
     "number) to this power; 0 gives every harmonic the same width"},
    {11, "bandwidthPerOctave", -1, 100, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spread mode: band widths grow by the factor 1 + this per octave of the note above note 48; "
     "-1 spreads nothing (silence)"},
    {12, "logHarmonics", 0, 1, true, OutOfRange::Reject, true, "", 0.0f, true,
     "spread mode: 1 makes the band widths follow the octave number log2(k) + 1 of harmonic k "
     "instead of k"},
    {13, "scatter", -100, 100, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spread mode: random displacement of each harmonic's frequency, as a share of it (normally "
     "distributed); 0 leaves them in place"},
    {14, "scatterExponent", -8, 8, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spread mode: the displacement grows as the octave number log2(k) + 1 of harmonic k to this power"},
    {15, "seed", -16777216, 16777216, true, OutOfRange::Reject, true, "", 0.0f, true,
     "spread mode: seed of the random displacements"},
    {16, "stretch", -100, 100, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spread mode: inharmonic stretch, harmonic k moves to k (1 + stretch log2(k)); 0 harmonic"},
    {17, "stage1Operator", 0, kSpectrumOperatorCount - 1, true, OutOfRange::Reject, true, "", 0.0f, false,
     "spectrum stage 1: the first operator, applied to an empty spectrum, so one that adds "
     "harmonics; a, b and c mean what the operator makes them",
     kSpectrumOperatorNames},
    {18, "stage1A", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 1, argument a: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {19, "stage1B", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 1, argument b: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {20, "stage1C", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 1, argument c: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {21, "stage2Operator", 0, kSpectrumOperatorCount - 1, true, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 2: the operator applied to the spectrum of the stages before (none passes it "
     "on); a, b and c mean what the operator makes them",
     kSpectrumOperatorNames},
    {22, "stage2A", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 2, argument a: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {23, "stage2B", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 2, argument b: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {24, "stage2C", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 2, argument c: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {25, "stage3Operator", 0, kSpectrumOperatorCount - 1, true, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 3: the operator applied to the spectrum of the stages before (none passes it "
     "on); a, b and c mean what the operator makes them",
     kSpectrumOperatorNames},
    {26, "stage3A", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 3, argument a: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {27, "stage3B", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 3, argument b: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {28, "stage3C", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 3, argument c: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {29, "stage4Operator", 0, kSpectrumOperatorCount - 1, true, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 4: the operator applied to the spectrum of the stages before (none passes it "
     "on); a, b and c mean what the operator makes them",
     kSpectrumOperatorNames},
    {30, "stage4A", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 4, argument a: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {31, "stage4B", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 4, argument b: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {32, "stage4C", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 4, argument c: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {33, "stage5Operator", 0, kSpectrumOperatorCount - 1, true, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 5: the operator applied to the spectrum of the stages before (none passes it "
     "on); a, b and c mean what the operator makes them",
     kSpectrumOperatorNames},
    {34, "stage5A", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 5, argument a: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {35, "stage5B", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 5, argument b: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {36, "stage5C", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 5, argument c: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {37, "stage6Operator", 0, kSpectrumOperatorCount - 1, true, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 6: the operator applied to the spectrum of the stages before (none passes it "
     "on); a, b and c mean what the operator makes them",
     kSpectrumOperatorNames},
    {38, "stage6A", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 6, argument a: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {39, "stage6B", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 6, argument b: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {40, "stage6C", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 6, argument c: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {41, "stage7Operator", 0, kSpectrumOperatorCount - 1, true, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 7: the operator applied to the spectrum of the stages before (none passes it "
     "on); a, b and c mean what the operator makes them",
     kSpectrumOperatorNames},
    {42, "stage7A", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 7, argument a: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {43, "stage7B", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 7, argument b: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
    {44, "stage7C", -kAnyFinite, kAnyFinite, false, OutOfRange::Reject, true, "", 0.0f, true,
     "spectrum stage 7, argument c: its meaning and range depend on the operator (see the "
     "spectrum operators)"},
};
static_assert(std::size(kParameters) == SpectralOscillator::kParameterCount);
constexpr RouteTargetSpec kRouteTargets[] = {
    {1, "pitch", 0, "semitones", "added to the pitch (the voice's note plus coarse and fine)"},
};
constexpr const char* kOutputNames[] = {"out"};

// The truncation of a parameter value toward zero, or fallback when it has none in int (NaN,
// infinities, magnitudes from 2^31 on).
int truncated(float value, int fallback) noexcept {
    if (value > -2147483648.0f && value < 2147483648.0f) {
        return static_cast<int>(value);
    }
    return fallback;
}

// value limited to +-limit; NaN gives 0.
float limited(float value, float limit) noexcept {
    if (!(value == value)) {
        return 0.0f;
    }
    return std::clamp(value, -limit, limit);
}

// A position brought into 0 .. length of a table (a non-finite one restarts at 0).
double wrapInto(double x, double length) noexcept {
    double r = std::fmod(x, length);
    if (r < 0.0) {
        r += length;
    }
    return r >= 0.0 && r <= length ? r : 0.0;
}

// What the song's values do to the tables: every stage of the spectrum program must pass the
// shared stage check and the profile must exist. Values the song leaves unset (NaN) keep their
// initial value 0, as in the module.
bool checkSpectralValues(std::span<const float> values, std::string* why) {
    auto value = [&](int index) {
        const auto i = static_cast<std::size_t>(index - 1);
        return i < values.size() && values[i] == values[i] ? values[i] : 0.0f;
    };
    const int profile = truncated(value(8), -1);
    std::string reason;
    if (!isValidSpreadProfile(profile, why != nullptr ? &reason : nullptr)) {
        if (why != nullptr) {
            *why = std::string("parameter 8 (") + kParameters[7].name + "): " + reason;
        }
        return false;
    }
    for (int stage = 0; stage < kStages; ++stage) {
        const int first = SpectralOscillator::kFirstStageParameter + 4 * stage;
        const int op = truncated(value(first), -1);
        if (!isValidStage(op, value(first + 1), value(first + 2), value(first + 3),
                          why != nullptr ? &reason : nullptr)) {
            if (why != nullptr) {
                *why = "parameters " + std::to_string(first) + " .. " + std::to_string(first + 3) +
                       " (spectrum stage " + std::to_string(stage + 1) + ":";
                for (int field = 0; field < 4; ++field) {
                    *why += (field == 0 ? " " : ", ") + std::string(kParameters[first - 1 + field].name);
                }
                *why += "): " + reason;
            }
            return false;
        }
    }
    return true;
}

} // namespace

const ModuleKindInfo SpectralOscillator::kKind{
    "SpectralOscillator",
    0,
    1,
    1,
    kParameters,
    checkSpectralValues,
    "spectralOscillator",
    "the main voice oscillator: wavetables computed from a spectrum program of seven stages, played "
    "as up to four detuned copies (table mode) or as per-note tables with spread harmonics (spread mode)",
    {},
    kOutputNames,
    kRouteTargets};

SpectralOscillator::SpectralOscillator(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 0, 1) {
    decimator.reset();
    // Without a voice there is no voice 0 to share with: such an instance keeps its own tables.
    owner = voice == nullptr || voice->isFirstVoice;
    if (owner) {
        ownTableSet = std::make_unique<WavetableSet>(kMipTableSize, false);
        ownNoteSet = std::make_unique<WavetableSet>(kNoteTableSize, true);
        chain = std::make_unique<SpectrumChain>();
    }
    decimator.design();
    oversampled.allocateChannels(2, kOversampledFrames);
    crossfade.allocateChannels(2, kOversampledFrames);
    params[0].smoothing = 0.08f;
    params[0].maxSlope = 10.0f;
    interpolationKernel(); // built by the first instrument already; never in the render path
}

SpectralOscillator::~SpectralOscillator() = default;

SpectralOscillator* SpectralOscillator::tableOwner() const noexcept {
    if (owner) {
        return const_cast<SpectralOscillator*>(this);
    }
    // Looked up at every block rather than kept: voice 0's instance may be replaced by a later
    // build command, and a kept pointer would then dangle.
    auto* twin = dynamic_cast<SpectralOscillator*>(firstVoiceTwin());
    return twin != nullptr && twin->owner ? twin : nullptr;
}

void SpectralOscillator::setParameter(int index, float value) {
    switch (index) {
    case 1: {
        const auto whole = static_cast<int>(std::floor(limited(value, kMaxTransposition) + 0.5f));
        noteParameterChange(0, static_cast<float>(whole) + fine, static_cast<float>(coarse) + fine);
        coarse = whole;
        return;
    }
    case 2: {
        const float semitones = limited(value, kMaxTransposition);
        noteParameterChange(0, semitones + static_cast<float>(coarse), static_cast<float>(coarse) + fine);
        fine = semitones;
        return;
    }
    case 3:
        unison = truncated(value, -1); // no layout: silent
        resetPositions();
        return;
    case 4:
        detune = limited(value, kMaxDetune);
        return;
    case 5:
        detuneSpread = limited(value, kMaxDetune);
        return;
    case 6:
        dirty = true;
        mode = truncated(value, 0);
        resetPositions();
        return;
    case 7:
        stereo = truncated(value, 0);
        resetPositions();
        return;
    default:
        break;
    }
    if (!owner || index < 8 || index > kParameterCount) {
        return; // the spectrum and its spreading live in voice 0's instance
    }
    if (index <= 16) {
        // Non-finite settings need no guard here: the set spreads nothing with them.
        SpreadSettings& s = ownNoteSet->spread;
        switch (index) {
        case 8:
            s.profile = truncated(value, -1); // no profile: nothing is spread
            break;
        case 9:
            s.bandwidth = value;
            break;
        case 10:
            s.bandwidthExponent = value;
            break;
        case 11:
            s.bandwidthPerOctave = value;
            break;
        case 12:
            s.logHarmonics = truncated(value, 0);
            break;
        case 13:
            s.scatter = value;
            break;
        case 14:
            s.scatterExponent = value;
            break;
        case 15:
            s.seed = truncated(value, 0);
            break;
        default:
            s.stretch = value;
            break;
        }
    } else {
        const int c = index - kFirstStageParameter;
        const int stage = c / 4;
        const int field = c % 4;
        if (field == 0) {
            chain->operators[stage] = truncated(value, -1); // no operator: the stage is skipped
        } else {
            chain->arguments[stage][field - 1] = value;
        }
    }
    dirty = true;
}

void SpectralOscillator::start(int key, int velocity) {
    Module::start(key, velocity);
    resetPositions();
}

bool SpectralOscillator::isActive(bool mark) {
    if (activeMark) {
        return true;
    }
    if (mark) {
        activeMark = true;
    }
    return activeMark;
}

void SpectralOscillator::finishBuild() {
    if (owner && dirty) {
        rebuild();
    }
}

void SpectralOscillator::rebuild() noexcept {
    if (!owner) {
        dirty = false;
        return;
    }
    while (dirty) {
        dirty = false;
        const Spectrum& spectrum = chain->evaluate();
        ownTableSet->buildFromSpectrum(spectrum);
        if (mode == 1) {
            ownNoteSet->buildFromSpectrum(spectrum); // marks the note tables for regeneration
        }
    }
}

void SpectralOscillator::resetPositions() noexcept {
    if (mode == 1) {
        // A random start within the 65536-sample table; the first block scales it by the period
        // length, so copy 0 starts at a random point and copy 1 half a period after it.
        const double r = static_cast<double>((startGenerator.next() + 1.0f) * 32768.0f);
        position[0] = r;
        position[1] = r + 0.5;
        periodScale[0] = periodScale[1] = 1.0;
        return;
    }
    for (int c = 0; c < kCopies; ++c) {
        position[c] = 0.0;
        periodScale[c] = 1.0;
    }
}

float SpectralOscillator::pitchHz(int frame) const noexcept {
    const float voicePitch = voice != nullptr ? voice->pitch.sampleAt(frame) : 0.0f;
    float note = modulationAt(0, frame, true) + voicePitch + static_cast<float>(coarse) + fine;
    if (!(note >= 0.0f)) {
        note = 0.0f; // also NaN
    } else if (note > kHighestNote) {
        note = kHighestNote;
    }
    return 440.0f * maths::exp2((note - 69.0f) / 12.0f);
}

namespace {

// A read's position and its increment ramp (table samples per oversampled frame).
struct ReadRamp {
    double x = 0.0;
    float inc = 0.0f;
    float step = 0.0f;
    double length = 0.0;
};

using PositionRows = double[SpectralOscillator::kCopies][kOversampledFrames];

// Stores the positions of N reads at the oversampled frames from .. to - 1 and advances the reads.
// Every read's position is a chain of dependent additions; stepping the reads side by side lets
// their chains overlap, and keeping the positions apart from the table reads keeps those reads
// free of the chain.
template <int N> void advanceRamps(ReadRamp* ramps, PositionRows& positions, int from, int to) noexcept {
    double x[N];
    float inc[N];
    float step[N];
    double length[N];
    for (int r = 0; r < N; ++r) {
        x[r] = ramps[r].x;
        inc[r] = ramps[r].inc;
        step[r] = ramps[r].step;
        length[r] = ramps[r].length;
    }
    for (int j = from; j < to; ++j) {
        for (int r = 0; r < N; ++r) {
            positions[r][j] = x[r];
            x[r] += inc[r];
            inc[r] += step[r];
            // Both ways: a pitch plus detune below 0 Hz reads the table backwards.
            if (x[r] > length[r]) {
                x[r] -= length[r];
            } else if (x[r] < 0.0) {
                x[r] += length[r];
            }
        }
    }
    for (int r = 0; r < N; ++r) {
        ramps[r].x = x[r];
        ramps[r].inc = inc[r];
    }
}

} // namespace

void SpectralOscillator::playReads(const ReadList& list, int frames) noexcept {
    const int count = list.count;
    if (count == 0) {
        return;
    }
    ReadRamp ramps[kCopies];
    float limits[kCopies];
    float samplesPerHz[kCopies];
    // Table samples per oversampled frame of read r at a pitch, kept within one table length.
    auto increment = [&](float pitch, int r) {
        const float inc = (pitch + list.reads[r].detuneHz) * samplesPerHz[r];
        if (!(inc == inc)) {
            return 0.0f;
        }
        return std::clamp(inc, -limits[r], limits[r]);
    };
    const float pitchStart = pitchHz(0);
    for (int r = 0; r < count; ++r) {
        const Wavetable& table = *list.reads[r].table;
        ramps[r].length = table.length;
        limits[r] = static_cast<float>(ramps[r].length * kLargestIncrementShare);
        samplesPerHz[r] = 1.0f / sampleRate * static_cast<float>(table.periodLength) * 0.5f;
        ramps[r].x = list.reads[r].start;
        ramps[r].inc = increment(pitchStart, r);
    }
    // The pitch is recomputed at the points of the finest modulation source and the increments
    // ramp linearly between them.
    const ModulationGrid grid = finestModulationGrid(frames);
    const int segment = 2 * (grid.step > 0 ? grid.step : frames);
    const int total = 2 * frames;
    alignas(16) PositionRows positions;
    for (int j = 0; j < total;) {
        const int end = std::min(j + segment, total);
        const float pitchEnd = pitchHz(end / 2);
        for (int r = 0; r < count; ++r) {
            ramps[r].step = (increment(pitchEnd, r) - ramps[r].inc) / static_cast<float>(end - j);
        }
        switch (count) {
        case 1:
            advanceRamps<1>(ramps, positions, j, end);
            break;
        case 2:
            advanceRamps<2>(ramps, positions, j, end);
            break;
        case 3:
            advanceRamps<3>(ramps, positions, j, end);
            break;
        default:
            advanceRamps<4>(ramps, positions, j, end);
            break;
        }
        j = end;
    }
    const InterpolationKernel& kernel = interpolationKernel();
    for (int r = 0; r < count; ++r) {
        const TableRead& read = list.reads[r];
        if (read.copy >= 0) {
            position[read.copy] = ramps[r].x;
        }
        kernel.interpolateAdd(read.table->samples, positions[r], total, read.out);
    }
}

void SpectralOscillator::planCopy(SpectralOscillator& tables, int copy, float* out, float detuneHz,
                                  int frames, ReadList& reads, ReadList& fades) noexcept {
    const bool perNote = mode == 1;
    WavetableSet& set = perNote ? *tables.ownNoteSet : *tables.ownTableSet;
    const float frequency = pitchHz(0) + detuneHz;
    const int index = set.tableIndexFor(frequency, sampleRate);
    const Wavetable& table = set.tableFor(index); // a dirty note table is generated here
    const double period = table.periodLength;
    if (periodScale[copy] != period) {
        // Another period length: keep the copy's phase within the period.
        position[copy] = wrapInto(period / periodScale[copy] * position[copy], table.length);
        periodScale[copy] = period;
    } else if (!(position[copy] >= 0.0 && position[copy] <= table.length)) {
        position[copy] = wrapInto(position[copy], table.length);
    }
    reads.reads[reads.count++] = {&table, out, detuneHz, position[copy], copy, nullptr};
    if (!perNote) {
        return;
    }
    const int indexEnd = set.tableIndexFor(pitchHz(frames) + detuneHz, sampleRate);
    if (indexEnd == index) {
        return;
    }
    // The pitch crosses into another note's table: play that one from the same phase too and fade
    // over to it. The copy keeps the first table's position (and period length), so the next block
    // moves it to the new table by rescaling.
    const Wavetable& next = set.tableFor(indexEnd);
    const double start = wrapInto(next.periodLength / periodScale[copy] * position[copy], next.length);
    float* fade = crossfade.channel[fades.count];
    std::fill(fade, fade + 2 * frames, 0.0f);
    fades.reads[fades.count++] = {&next, fade, detuneHz, start, -1, out};
}

void SpectralOscillator::process(int frames) noexcept {
    if (frames <= 0) {
        return;
    }
    advanceAllSmoothing(frames);
    if (!reachable || outputs[0] == nullptr) {
        return;
    }
    frames = std::min(frames, kMaxFrames);
    oversampled.clear();
    SpectralOscillator* tables = tableOwner();
    if (tables != nullptr) {
        if (tables->dirty) {
            tables->rebuild();
        }
        float* left = oversampled.channel[0];
        float* right = oversampled.channel[1];
        const int total = 2 * frames;
        bool mono = true;
        // Every copy's read is listed first and played after: the copies' position chains then
        // run side by side.
        ReadList reads;
        ReadList fades;
        auto play = [&](int copy, float* out, float detuneHz) {
            planCopy(*tables, copy, out, detuneHz, frames, reads, fades);
        };
        if (mode == 1) {
            play(0, left, 0.0f);
            if (stereo == 1) {
                play(1, right, 0.0f);
                mono = false;
            }
        } else {
            const float d = detune;
            const float e = detuneSpread;
            switch (unison) {
            case 0:
                play(0, left, 0.0f);
                break;
            case 1:
                play(0, left, -d);
                play(1, left, d);
                break;
            case 2:
                play(0, left, -d - e);
                play(1, left, d - e);
                play(2, left, e - d);
                play(3, left, d + e);
                break;
            case 3:
                play(0, left, -d);
                play(1, right, d);
                mono = false;
                break;
            case 4:
                play(0, left, -d - e);
                play(1, left, d - e);
                play(2, right, e - d);
                play(3, right, d + e);
                mono = false;
                break;
            default:
                break; // no such layout: silence
            }
        }
        // Copies sharing an output add into it in copy order, as each finishes its pass before
        // the next.
        playReads(reads, frames);
        // Crossfades happen in spread mode only, where every copy has a channel of its own: fading
        // a channel after all copies have played equals fading it right after its copy.
        playReads(fades, frames);
        for (int f = 0; f < fades.count; ++f) {
            const float* fade = fades.reads[f].out;
            float* out = fades.reads[f].fadeInto;
            // Along 3v^2 - 2v^3 over the block.
            for (int i = 0; i < total; ++i) {
                const float v = static_cast<float>(i) / static_cast<float>(total);
                const float w = 3.0f * v * v - 2.0f * v * v * v;
                out[i] = w * fade[i] + (1.0f - w) * out[i];
            }
        }
        if (mono) {
            std::copy(left, left + total, right);
        }
    }
    decimator.downsample(*outputs[0], oversampled, frames);
}

} // namespace tonegraph
