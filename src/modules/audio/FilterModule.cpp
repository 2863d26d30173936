#include "modules/audio/FilterModule.h"

#include "dsp/Maths.h"
#include "dsp/Numeric.h"
#include "engine/Voice.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace tonegraph {

namespace {

constexpr const char* const kFilterTypes[] = {"lowPass", "highPass", "bandPass"};
constexpr const char* const kFilterSlopes[] = {"6dB", "12dB", "24dB"};

// Beyond these the internal clamps leave nothing to choose; the margins leave room for
// modulation to bring a value back into its working range.
constexpr ParameterSpec kFilterParameters[] = {
    {.index = 1,
     .name = "type",
     .minimum = 0.0f,
     .maximum = 2.0f,
     .integer = true,
     .summary = "Which band passes: below the cutoff, above it, or around it (bandwidthOctaves wide).",
     .choices = kFilterTypes},
    {.index = 2,
     .name = "slope",
     .minimum = 0.0f,
     .maximum = 2.0f,
     .integer = true,
     .outOfRange = OutOfRange::Clamp,
     .defaultValue = 1.0f,
     .summary = "Steepness of each edge: a first-, second- or fourth-order Butterworth, 6, 12 or 24 dB "
                "per octave.",
     .choices = kFilterSlopes},
    {.index = 3,
     .name = "cutoff",
     .minimum = -128.0f,
     .maximum = 256.0f,
     .integer = false,
     .unit = "note",
     .hasDefault = false,
     .summary = "Edge (band-pass: centre) as a note number, 69 = 440 Hz. In a voice patch it counts from "
                "the played note (held to 0..96 after modulation) and the output grows by a factor 1 + "
                "octaves above the note. Held to 20 Hz .. 0.45 x the sample rate."},
    {.index = 4,
     .name = "peakGainDb",
     .minimum = -100.0f,
     .maximum = 100.0f,
     .integer = false,
     .unit = "dB",
     .summary = "Resonance: a peaking boost at the cutoff, used within 0..60 dB. The whole output is "
                "turned down by five sixths of it, so the pass band falls as the resonance rises and the "
                "peak ends a sixth of it above where the pass band sat without resonance."},
    {.index = 5,
     .name = "peakShape",
     .minimum = -4.0f,
     .maximum = 4.0f,
     .integer = false,
     .hasDefault = false,
     .summary = "Width of the resonance, used within 0..1: 0 narrow (Q 101), 1 wide (Q 1.1). It also sets "
                "the level: the output is 7 dB quieter at 1 than at 0, even without resonance."},
    {.index = 6,
     .name = "bandwidthOctaves",
     .minimum = -20.0f,
     .maximum = 20.0f,
     .integer = false,
     .unit = "octaves",
     .defaultValue = 1.0f,
     .summary = "Band-pass only: octaves between the lower and the upper edge, centred on the cutoff; used "
                "within 0..10."},
};

// Route targets 1..4 move ParamState records 0..3.
constexpr RouteTargetSpec kFilterRoutes[] = {
    {1, "cutoff", 3, "semitones",
     "Moves the cutoff; in a voice patch the sum stays within 0..96 above the note."},
    {2, "bandwidthOctaves", 6, "octaves", "Widens or narrows the band-pass band; the sum is held to 0..10."},
    {3, "peakGainDb", 4, "dB", "Raises or lowers the resonance; the sum is held to 0..60."},
    {4, "peakShape", 5, "", "Widens or narrows the resonance; the sum is held to 0..1."},
};

constexpr const char* const kFilterInputs[] = {"in"};
constexpr const char* const kFilterOutputs[] = {"out"};

// value held within [lowest, highest]; NaN becomes lowest.
double clampTo(double value, double lowest, double highest) noexcept {
    if (!(value >= lowest)) {
        return lowest;
    }
    return value > highest ? highest : value;
}

// Truncation toward zero of a setting that arrives as a float; values no int can hold give 0.
int truncateSetting(float value) noexcept {
    return value > -2147483520.0f && value < 2147483520.0f ? static_cast<int>(value) : 0;
}

// The peaking section's width from the shape v in 0..1: Q runs from 101.1 (v = 0) down to 1.1
// (v = 1) along a curve that keeps most of the shape's range for the broad settings.
double peakQuality(double v) noexcept {
    const double g = static_cast<double>(-0.0416667f); // the curve's bend, a float constant
    return 100.0 * (1.0 - v / (v + g * (v - 1.0))) + 1.1;
}

// Highest note a voice filter's own cutoff may sit above the played note: eight octaves.
constexpr double kHighestRelativeNote = 96.0;

} // namespace

const ModuleKindInfo FilterModule::kKind{
    .name = "FilterModule",
    .inputCount = 1,
    .outputCount = 1,
    .paramStateCount = 4,
    .parameters = kFilterParameters,
    .key = "filter",
    .summary = "Low-pass, high-pass or band-pass filter with a resonance peak at the cutoff; in a voice "
               "patch the cutoff follows the played note.",
    .inputNames = kFilterInputs,
    .outputNames = kFilterOutputs,
    .routeTargets = kFilterRoutes,
};

FilterModule::FilterModule(Voice* ownerVoice, Instrument* ownerInstrument, int slotNumber, int kindCode,
                           int patchKind, bool withPeak)
    : Module(ownerVoice, ownerInstrument, slotNumber, kindCode, 1, 1, 4), hasPeak(withPeak),
      keyTracking(patchKind == 0) {
    cascades[0].clearState();
    cascades[1].clearState();
}

void FilterModule::setParameter(int index, float value) {
    switch (index) {
    case 1:
        filterType = truncateSetting(value);
        break;
    case 2:
        slope = static_cast<int>(clampParameter(kFilterParameters[1], value));
        break;
    case 3:
        noteParameterChange(0, value, static_cast<float>(cutoff));
        cutoff = value;
        return;
    case 4:
        noteParameterChange(2, value, static_cast<float>(peakGain));
        peakGain = value;
        return;
    case 5:
        noteParameterChange(3, value, static_cast<float>(peakShape));
        peakShape = value;
        return;
    case 6:
        noteParameterChange(1, value, static_cast<float>(bandwidth));
        bandwidth = value;
        return;
    default:
        return;
    }
    // A new structure starts from silence on its exact design.
    cascades[0].clearState();
    cascades[1].clearState();
    redesign = true;
}

void FilterModule::start(int key, int velocity) {
    Module::start(key, velocity);
    cascades[0].clearState();
    cascades[1].clearState();
    redesign = true;
}

void FilterModule::setSampleRate(float rate) {
    Module::setSampleRate(rate);
    // 90 % of the Nyquist frequency keeps the prewarped designs well conditioned.
    const double highest = minimum(22050.0, static_cast<double>(rate) * 0.5 * 0.9);
    const double lowest = minimum(20.0, highest);
    upperRange = lowerRange = peakRange = Range{lowest, highest};
    // The kept prewarps were made at the old rate.
    upperWarp = lowerWarp = peakWarp = LastResult<double, double>{};
    redesign = true;
}

FilterModule::Setting FilterModule::evaluate(int position) noexcept {
    double note = modulationAt(0, position, true) + cutoff;
    double levelScale = 1.0;
    double frequencyNote = note;
    if (keyTracking) {
        note = clampTo(note, 0.0, kHighestRelativeNote);
        frequencyNote = note;
        if (voice != nullptr) {
            frequencyNote += voice->pitch.sampleAt(position);
        }
        // The output gain rises by one unit per octave the cutoff sits above the played note.
        levelScale = 1.0 / (note / 12.0 + 1.0);
    }
    Setting s;
    s.frequency = noteFrequency((frequencyNote - 69.0) / 12.0,
                                [](double octaves) { return maths::pow(2.0, octaves); }) *
                  440.0;
    s.bandwidth = clampTo(modulationAt(1, position, true) + bandwidth, 0.0, 10.0);
    s.peakGain = clampTo(modulationAt(2, position, true) + peakGain, 0.0, 60.0);
    s.peakShape = clampTo(modulationAt(3, position, true) + peakShape, 0.0, 1.0);
    // The output is turned down by five sixths of the resonance gain (its peak then stands G/6 dB
    // above the pass band), more for a wide resonance, which lifts more of the spectrum, and by
    // a fixed 18 dB against the factor 2.
    const double level = outputLevel((s.peakGain * 0.8333333333333334 + 18.0) / 20.0,
                                     [](double bels) { return maths::pow(10.0, bels); }) *
                         (0.5 * s.peakShape + 0.4) * levelScale;
    s.outputGain = static_cast<float>(2.0 / level);
    return s;
}

bool FilterModule::DesignInputs::operator==(const DesignInputs& other) const noexcept {
    // Bit for bit, so that a repeated design is the same in every case (signed zeros, NaN).
    return std::bit_cast<std::uint64_t>(frequency) == std::bit_cast<std::uint64_t>(other.frequency) &&
           std::bit_cast<std::uint64_t>(bandwidth) == std::bit_cast<std::uint64_t>(other.bandwidth) &&
           std::bit_cast<std::uint64_t>(peakGain) == std::bit_cast<std::uint64_t>(other.peakGain) &&
           std::bit_cast<std::uint64_t>(peakShape) == std::bit_cast<std::uint64_t>(other.peakShape) &&
           std::bit_cast<std::uint32_t>(rate) == std::bit_cast<std::uint32_t>(other.rate) &&
           filterType == other.filterType && slope == other.slope;
}

void FilterModule::design(double frequency, double bandwidthOctaves, double resonanceGain,
                          double resonanceShape, BiquadCascade& cascade, Bank bank) noexcept {
    FilterSection* s = bank == Bank::Sections ? cascade.sections : cascade.targets;
    // Most sub-blocks design what the one before designed: a held cutoff, an unmodulated filter.
    const DesignInputs inputs{frequency,  bandwidthOctaves, resonanceGain, resonanceShape,
                              sampleRate, filterType,       slope};
    if (!lastDesignValid || !(inputs == lastInputs)) {
        designSections(inputs);
        lastInputs = inputs;
        lastDesignValid = true;
    }
    for (int i = 0; i < lastCount; ++i) {
        s[i].copyCoefficients(lastDesign[i]);
    }
    cascade.count = lastCount;
}

void FilterModule::designSections(const DesignInputs& inputs) noexcept {
    FilterSection* s = lastDesign;
    const double frequency = inputs.frequency;
    const double rate = inputs.rate;
    double upper;
    double lower;
    if (inputs.filterType == BandPass) {
        const double spread = maths::pow(2.0, inputs.bandwidth / 2.0);
        upper = clampTo(frequency * spread, upperRange.lowest, upperRange.highest);
        lower = clampTo(frequency / spread, lowerRange.lowest, lowerRange.highest);
    } else {
        upper = clampTo(frequency, upperRange.lowest, upperRange.highest);
        lower = clampTo(frequency, lowerRange.lowest, lowerRange.highest);
    }
    // Each edge's prewarp serves every section at that edge, and is kept for the next design.
    auto warp = [rate](double f) { return prewarp(f, rate); };
    const bool usesUpper = inputs.filterType != HighPass;
    const bool usesLower = inputs.filterType == HighPass || inputs.filterType == BandPass;
    const double upperWarped = usesUpper ? upperWarp(upper, warp) : 0.0;
    const double lowerWarped = usesLower ? lowerWarp(lower, warp) : 0.0;
    const double upperCotangent = usesUpper ? 1.0 / upperWarped : 0.0;
    const double lowerCotangent = usesLower ? 1.0 / lowerWarped : 0.0;
    int count;
    if (inputs.slope == 2) {
        // Fourth order: the two sections of a fourth-order Butterworth per edge.
        s[0].copyCoefficients(kButterworth4A);
        s[1].copyCoefficients(kButterworth4B);
        count = 2;
        if (inputs.filterType == HighPass) {
            s[0].toHighPass();
            s[1].toHighPass();
            s[0].bilinearCotangent(lowerCotangent);
            s[1].bilinearCotangent(lowerCotangent);
        } else if (inputs.filterType == BandPass) {
            count = 4;
            s[2].copyCoefficients(kButterworth4A);
            s[3].copyCoefficients(kButterworth4B);
            s[2].toHighPass();
            s[3].toHighPass();
            s[2].bilinearCotangent(lowerCotangent);
            s[3].bilinearCotangent(lowerCotangent);
            s[0].bilinearCotangent(upperCotangent);
            s[1].bilinearCotangent(upperCotangent);
        } else {
            s[0].bilinearCotangent(upperCotangent);
            s[1].bilinearCotangent(upperCotangent);
        }
    } else {
        const FilterSection& prototype = inputs.slope == 1 ? kButterworth2 : kFirstOrderLowPass;
        s[0].copyCoefficients(prototype);
        s[1].copyCoefficients(prototype);
        count = 1;
        if (inputs.filterType == HighPass) {
            s[0].toHighPass();
            s[0].bilinearCotangent(lowerCotangent);
        } else if (inputs.filterType == BandPass) {
            count = 2;
            s[1].toHighPass();
            s[1].bilinearCotangent(lowerCotangent);
            s[0].bilinearCotangent(upperCotangent);
        } else {
            s[0].bilinearCotangent(upperCotangent);
        }
    }
    if (hasPeak) {
        // Outside band-pass the peak sits on the filter's own edge, whose prewarp is at hand.
        const double peakFrequency = clampTo(frequency, peakRange.lowest, peakRange.highest);
        double peakWarped;
        if (usesUpper && std::bit_cast<std::uint64_t>(peakFrequency) == std::bit_cast<std::uint64_t>(upper)) {
            peakWarped = upperWarped;
        } else if (usesLower &&
                   std::bit_cast<std::uint64_t>(peakFrequency) == std::bit_cast<std::uint64_t>(lower)) {
            peakWarped = lowerWarped;
        } else {
            peakWarped = peakWarp(peakFrequency, warp);
        }
        const double level =
            peakLevel(inputs.peakGain / 20.0, [](double bels) { return maths::pow(10.0, bels); });
        s[count].copyCoefficients(
            peakingSectionPrewarped(peakWarped, inputs.peakGain, level, peakQuality(inputs.peakShape)));
        ++count;
    }
    for (int i = 0; i < count; ++i) {
        s[i].normalise();
    }
    lastCount = count;
}

void FilterModule::process(int frames) noexcept {
    advanceAllSmoothing(frames);
    if (!reachable) {
        return;
    }
    SignalBuffer& out = *outputs[0];
    SignalBuffer* in = inputBuffer(0);
    if (in == nullptr) {
        out.clear();
        return;
    }
    in->addNoise();
    const ModulationGrid grid = finestModulationGrid(frames);
    const int step = grid.step;
    if (redesign) {
        const Setting s = evaluate(0);
        design(s.frequency, s.bandwidth, s.peakGain, s.peakShape, cascades[0], Bank::Sections);
        cascades[1].copyDesignFrom(cascades[0]);
        gain = s.outputGain;
        redesign = false;
    }
    // Both channels get the same design; it is made once per sub-block and copied.
    const float* source[2];
    for (int c = 0; c < 2; ++c) {
        source[c] = in->channel[c < in->channelCount ? c : 0];
    }
    float blockGain = gain;
    for (int k = 0; k < grid.points; ++k) {
        const int begin = k * step;
        const Setting s = evaluate(begin + step);
        design(s.frequency, s.bandwidth, s.peakGain, s.peakShape, cascades[0], Bank::Targets);
        cascades[1].count = cascades[0].count;
        for (int i = 0; i < cascades[0].count; ++i) {
            cascades[1].targets[i].copyCoefficients(cascades[0].targets[i]);
        }
        const float gainStep = (s.outputGain - blockGain) / static_cast<float>(step);
        BiquadCascade::GainRamp ramp{blockGain, gainStep};
        BiquadCascade::processPair(cascades[0], cascades[1], source[0] + begin, out.channel[0] + begin,
                                   source[1] + begin, out.channel[1] + begin, step, ramp);
        blockGain = ramp.value;
    }
    gain = blockGain;
}

} // namespace tonegraph
