/*
 * Runs a two-band shelving EQ on a stereo signal at twice the sample rate. process upsamples both
 * channels into buffer2x and splits the block into the modulation grid's sub-blocks. For each
 * sub-block, design computes both shelf sections for its last sample, and the two cascades glide
 * to them over that run; the result is then downsampled into the output. design combines each
 * band's stored setting, smoothing offset and routed modulation, and Shelf keeps each section
 * until its inputs change. After construction or start, jump makes the first block begin exactly
 * on the design at sample 0.
 */
#include "modules/audio/ShelvingEqModule.h"

#include "dsp/Maths.h"
#include "modules/audio/EffectSupport.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace tonegraph {

namespace {

// buffer2x starts with room for this many base-rate frames (512 samples per channel at the doubled
// rate); larger blocks need setBlockSize first.
constexpr int kDefaultFrames = 256;

// Indexes of the ParamState records and modulation slots; setParameter's index is one above these.
enum EqParam : int { kLowGain = 0, kHighGain = 1, kLowFreq = 2, kHighFreq = 3, kEqParamCount = 4 };

// Corner frequencies glide up to 10000 Hz per millisecond, so jumps of many hertz still glide.
constexpr float kFrequencyMaxSlope = 10000.0f;

// Shelf gains beyond +-100 dB would only push the sections' poles against the unit circle.
constexpr float kMaxShelfDb = kMaxEffectLevelDb;

// The indexes here are setParameter's, one above EqParam; the corners have no default and accept
// 0..24000 Hz, which design then holds within the class's corner limits.
constexpr ParameterSpec kEqParameters[] = {
    {.index = 1,
     .name = "lowGainDb",
     .minimum = -kMaxShelfDb,
     .maximum = kMaxShelfDb,
     .integer = false,
     .unit = "dB",
     .summary = "Boost (above 0) or cut of everything below the low corner."},
    {.index = 2,
     .name = "highGainDb",
     .minimum = -kMaxShelfDb,
     .maximum = kMaxShelfDb,
     .integer = false,
     .unit = "dB",
     .summary = "Boost (above 0) or cut of everything above the high corner."},
    {.index = 3,
     .name = "lowCornerHz",
     .minimum = 0.0f,
     .maximum = 24000.0f,
     .integer = false,
     .unit = "Hz",
     .hasDefault = false,
     .summary = "Where the low shelf turns, held to 40..10000 Hz after modulation."},
    {.index = 4,
     .name = "highCornerHz",
     .minimum = 0.0f,
     .maximum = 24000.0f,
     .integer = false,
     .unit = "Hz",
     .hasDefault = false,
     .summary = "Where the high shelf turns, held to 600..16000 Hz after modulation."},
};

// Route targets 1..4 move the records of EqParam; the corners' routes count in octaves.
constexpr RouteTargetSpec kEqRoutes[] = {
    {1, "lowGainDb", 1, "dB", "Raises or lowers the low shelf."},
    {2, "highGainDb", 2, "dB", "Raises or lowers the high shelf."},
    {3, "lowCornerHz", 3, "octaves", "Moves the low corner up or down."},
    {4, "highCornerHz", 4, "octaves", "Moves the high corner up or down."},
};

constexpr const char* const kEqInputs[] = {"in"};
constexpr const char* const kEqOutputs[] = {"out"};

} // namespace

const ModuleKindInfo ShelvingEqModule::kKind{
    .name = "ShelvingEqModule",
    .inputCount = 1,
    .outputCount = 1,
    .paramStateCount = kEqParamCount,
    .parameters = kEqParameters,
    .key = "shelvingEq",
    .summary = "Two-band tone control: a low and a high shelf, each with a gain in dB and a corner in Hz.",
    .inputNames = kEqInputs,
    .outputNames = kEqOutputs,
    .routeTargets = kEqRoutes,
};

ShelvingEqModule::ShelvingEqModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, kEqParamCount), buffer2x(2, 2 * kDefaultFrames),
      capacity(kDefaultFrames) {
    up.reset();
    up.design();
    down.reset();
    down.design();
    // Each channel's cascade holds two sections, low shelf then high shelf, starting with cleared
    // memory.
    for (BiquadCascade& cascade : cascades) {
        cascade.count = 2;
        cascade.clearState();
    }
    // Only the two corner frequencies get this slope limit here.
    params[kLowFreq].maxSlope = kFrequencyMaxSlope;
    params[kHighFreq].maxSlope = kFrequencyMaxSlope;
}

void ShelvingEqModule::setParameter(int index, float value) {
    // Ordered as EqParam, so index - 1 picks the member; noteParameterChange still sees the old
    // value because the store comes after it.
    float* fields[] = {&lowGain, &highGain, &lowFreq, &highFreq};
    if (index < 1 || index > kEqParamCount) {
        return;
    }
    noteParameterChange(index - 1, value, *fields[index - 1]);
    *fields[index - 1] = value;
}

void ShelvingEqModule::start(int key, int velocity) {
    Module::start(key, velocity);
    // The cascades' memory is cleared, but the half-band filters keep their state.
    jump = true;
    for (BiquadCascade& cascade : cascades) {
        cascade.clearState();
    }
}

void ShelvingEqModule::setBlockSize(int frames) {
    Module::setBlockSize(frames);
    // buffer2x only grows; a smaller block size keeps the larger allocation.
    if (frames > capacity) {
        buffer2x.allocateChannels(2, 2 * frames);
        capacity = frames;
    }
}

// The section is rebuilt through shape only when nothing is cached yet or any input differs bit
// for bit, so -0.0 against 0.0 counts as a change.
const FilterSection& ShelvingEqModule::Shelf::design(double frequency, float gainDb, double rate,
                                                     FilterSection (*shape)(double, double,
                                                                            double)) noexcept {
    // Compared bit for bit: the same inputs give the same bits again.
    if (!valid || std::bit_cast<std::uint64_t>(frequency) != std::bit_cast<std::uint64_t>(lastFrequency) ||
        std::bit_cast<std::uint32_t>(gainDb) != std::bit_cast<std::uint32_t>(lastGainDb) ||
        std::bit_cast<std::uint64_t>(rate) != std::bit_cast<std::uint64_t>(lastRate)) {
        section = shape(frequency, gainDb, rate);
        lastFrequency = frequency;
        lastGainDb = gainDb;
        lastRate = rate;
        valid = true;
    }
    return section;
}

void ShelvingEqModule::design(int t, FilterSection* bank) noexcept {
    // The sections run on buffer2x, so they are designed for twice the rate: 48000 Hz gives 96000.
    const double doubledRate = 2.0 * static_cast<double>(sampleRate);
    // Gain modulation adds in dB, and the sum is clamped to +-100 dB.
    const float lowDb = limitTo(modulationAt(kLowGain, t, true) + lowGain, -kMaxShelfDb, kMaxShelfDb);
    const float highDb = limitTo(modulationAt(kHighGain, t, true) + highGain, -kMaxShelfDb, kMaxShelfDb);
    // Frequencies take their routes in octaves; the smoothing offset still counts in hertz.
    const ParamState& lowState = params[kLowFreq];
    const ParamState& highState = params[kHighFreq];
    // Base corner in Hz: the smoothing offset advanced t samples along its slope, plus the stored
    // setting.
    const double lowBase = lowState.offset + static_cast<float>(t) * lowState.offsetSlope + lowFreq;
    const double highBase = highState.offset + static_cast<float>(t) * highState.offsetSlope + highFreq;
    auto exp2 = [](double octaves) { return maths::exp2(octaves); };
    // Routed octaves become the factor 2^octaves: +1 octave on a 500 Hz base gives 1000 Hz, then
    // held to 40..10000 Hz.
    const double low =
        limitTo(lowOctaves(static_cast<double>(modulationAt(kLowFreq, t, false)), exp2) * lowBase,
                static_cast<double>(kLowestLowCorner), static_cast<double>(kHighestLowCorner));
    // Same for the high corner, held to 600..16000 Hz: a 20000 Hz result becomes 16000.
    const double high =
        limitTo(highOctaves(static_cast<double>(modulationAt(kHighFreq, t, false)), exp2) * highBase,
                static_cast<double>(kLowestHighCorner), static_cast<double>(kHighestHighCorner));
    bank[0].copyCoefficients(lowShelf.design(low, lowDb, doubledRate, lowShelfSection));
    bank[1].copyCoefficients(highShelf.design(high, highDb, doubledRate, highShelfSection));
}

void ShelvingEqModule::process(int frames) noexcept {
    // Smoothing advances by the block even when the block below turns out silent.
    advanceAllSmoothing(frames);
    SignalBuffer& out = *outputs[0];
    SignalBuffer* in = inputBuffer(0);
    // A missing input, an empty block, a block larger than capacity, a mono buffer or a zero,
    // negative or NaN rate gives a silent output.
    if (in == nullptr || frames <= 0 || frames > capacity || in->channelCount < 2 || out.channelCount < 2 ||
        !(sampleRate > 0.0f)) {
        out.clear();
        return;
    }
    in->addNoise();
    up.upsample(buffer2x, *in, frames);
    const ModulationGrid grid = subBlockGrid(*this, frames);
    // On jump, both cascades take the design at sample 0 as their current coefficients, so the
    // first sub-block glides from exact values rather than stale ones.
    if (jump) {
        FilterSection exact[2];
        design(0, exact);
        for (BiquadCascade& cascade : cascades) {
            cascade.count = 2;
            cascade.sections[0].copyCoefficients(exact[0]);
            cascade.sections[1].copyCoefficients(exact[1]);
        }
    }
    // Each sub-block covers grid.step base-rate frames, which is twice as many samples at the
    // doubled rate: a step of 32 gives 64.
    const int run = 2 * grid.step;
    for (int k = 0; k < grid.points; ++k) {
        // Both channels get the same design; the cascades glide to it across the sub-block, the
        // two channels in one pass.
        FilterSection target[2];
        // The target is the design at the end of sub-block k, so sub-block 0 glides from the
        // values at sample 0 to those at sample grid.step.
        design((k + 1) * grid.step, target);
        for (BiquadCascade& cascade : cascades) {
            cascade.targets[0].copyCoefficients(target[0]);
            cascade.targets[1].copyCoefficients(target[1]);
        }
        float* left = buffer2x.channel[0] + k * run;
        float* right = buffer2x.channel[1] + k * run;
        // Input and output pointers are the same, so both channels are filtered in place.
        BiquadCascade::processPair(cascades[0], cascades[1], left, left, right, right, run);
    }
    down.downsample(out, buffer2x, frames);
    // Cleared only after a fully processed block; a block that returned silent leaves jump set.
    jump = false;
}

} // namespace tonegraph
