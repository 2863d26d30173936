/*
 * Stereo chorus: each block writes both input channels into a ring delay line, then reads up to
 * four taps per channel behind the write position and adds them, scaled by a wet gain, to the dry
 * signal. Each tap's delay is a centre delay plus a sine sweep plus fractal gradient noise,
 * evaluated at the end of each modulation sub-block; taps and gains then glide linearly across the
 * sub-block. The sweep phase carries from block to block in phaseSignal.controlEnd, and writePos
 * and the taps' positions carry with it. setSampleRate builds the line and setBlockSize grows the
 * phase buffer, and process refuses any block longer than phaseCapacity.
 */
#include "modules/audio/ChorusModule.h"

#include "dsp/Maths.h"
#include "dsp/Numeric.h"
#include "dsp/RandomGenerator.h"
#include "engine/Instrument.h"
#include "modules/audio/EffectSupport.h"
#include "modules/oscillators/GradientNoise.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <emmintrin.h>

namespace tonegraph {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Samples of a sub-block handled in one piece (the size of the work arrays on the stack).
constexpr int kPieceFrames = 64;

int minimumOf(int a, int b) noexcept {
    return a < b ? a : b;
}

// One noise seed index per copy, so every copy wanders its own way.
constexpr std::uint32_t kTapSeeds[ChorusModule::kMaxCopies] = {0, 288, 576, 864};

// The records that smooth and modulate each parameter.
enum ChorusParam : int {
    // Each value indexes params and is the record argument of modulationAt; kChorusParamCount
    // sizes the records given to Module.
    kCentre = 0,
    kSweepDepth = 1,
    kSweepRate = 2,
    kPhaseSpread = 3,
    kStereoOffset = 4,
    kNoiseDepth = 5,
    kDryLevel = 6,
    kWetLevel = 7,
    kNoiseRoughness = 8,
    kChorusParamCount = 9,
};

// The centre delay glides at most 0.5 s per millisecond (the default 10 would be far too fast
// for a value that is itself a fraction of a second).
constexpr float kCentreMaxSlope = 0.5f;

// Times and rates beyond these make no musical sense; the delay itself is always limited to
// 0.0001 .. 0.19 s, so every value within them is safe.
constexpr ParameterSpec kChorusParameters[] = {
    {.index = 1,
     .name = "copies",
     .minimum = 0.0f,
     .maximum = 4.0f,
     .integer = true,
     .outOfRange = OutOfRange::Clamp,
     .hasDefault = false,
     .summary = "Delayed copies per channel, 0..4; 0 leaves the dry signal only."},
    {.index = 2,
     .name = "centreDelay",
     .minimum = -1.0f,
     .maximum = 1.0f,
     .integer = false,
     .unit = "s",
     .hasDefault = false,
     .summary = "The copies' delay around which they wander; every copy's delay is held to 0.0001..0.19 s."},
    {.index = 3,
     .name = "sweepDepthSeconds",
     .minimum = -1.0f,
     .maximum = 1.0f,
     .integer = false,
     .unit = "s",
     .hasDefault = false,
     .summary = "How far the sine sweep moves each copy's delay either way."},
    {.index = 4,
     .name = "sweepRate",
     .minimum = -100.0f,
     .maximum = 100.0f,
     .integer = false,
     .unit = "Hz",
     .hasDefault = false,
     .summary = "Cycles per second of the sine sweep."},
    {.index = 5,
     .name = "phaseSpread",
     .minimum = -100.0f,
     .maximum = 100.0f,
     .integer = false,
     .defaultValue = 1.0f,
     .summary = "Sweep cycles shared out over the copies: 1 spaces them evenly around a cycle, 0 sweeps "
                "them together (and leaves stereoOffset nothing to shift)."},
    {.index = 6,
     .name = "stereoOffset",
     .minimum = -100.0f,
     .maximum = 100.0f,
     .integer = false,
     .summary = "Phase shift of each channel's sweeps in copy spacings, the right channel's ahead and the "
                "left's behind; 0 sweeps both channels alike."},
    {.index = 7,
     .name = "noiseDepthSeconds",
     .minimum = -1.0f,
     .maximum = 1.0f,
     .integer = false,
     .unit = "s",
     .summary = "How far a slow random wander (five octaves of gradient noise, the same at the same song "
                "time) moves each copy's delay."},
    {.index = 8,
     .name = "dryDb",
     .minimum = kLowestEffectLevelDb,
     .maximum = kMaxEffectLevelDb,
     .integer = false,
     .unit = "dB",
     .summary = "Level of the input passed straight through; below -200 dB acts as -200 dB."},
    {.index = 9,
     .name = "wetDb",
     .minimum = kLowestEffectLevelDb,
     .maximum = kMaxEffectLevelDb,
     .integer = false,
     .unit = "dB",
     .summary = "Level of each copy; below -200 dB acts as -200 dB."},
    {.index = 10,
     .name = "noiseRate",
     .minimum = -1000.0f,
     .maximum = 1000.0f,
     .integer = false,
     .unit = "Hz",
     .summary = "Speed of the random wander's lowest octave (each further octave is twice as fast); 0 "
                "holds each copy at a fixed random offset."},
    {.index = 11,
     .name = "noiseRoughness",
     .minimum = -10.0f,
     .maximum = 10.0f,
     .integer = false,
     .defaultValue = 0.5f,
     .summary = "Gain from one octave of the random wander to the next: 0 keeps the lowest octave only "
                "(smooth), 1 gives all five alike (rough)."},
};

// Route targets 1..9 move the records of ChorusParam (the noise rate has none).
constexpr RouteTargetSpec kChorusRoutes[] = {
    {1, "centreDelay", 2, "s", "Moves the copies' centre delay."},
    {2, "sweepDepthSeconds", 3, "s", "Deepens or flattens the sweep."},
    {3, "sweepRate", 4, "Hz",
     "Speeds up or slows down the sweep, by 1.5 Hz per unit held (a sub-block's "
     "start counts whole, its end half)."},
    {4, "phaseSpread", 5, "", "Spreads the copies' sweeps further apart or draws them together."},
    {5, "stereoOffset", 6, "", "Moves the channels' sweeps apart or together."},
    {6, "noiseDepthSeconds", 7, "s", "Deepens or flattens the random wander."},
    {7, "dryDb", 8, "dB", "Raises or lowers the dry level."},
    {8, "wetDb", 9, "dB", "Raises or lowers the copies' level."},
    {9, "noiseRoughness", 11, "", "Roughens or smooths the random wander."},
};

constexpr const char* const kChorusInputs[] = {"in"};
constexpr const char* const kChorusOutputs[] = {"out"};

} // namespace

// paramStateCount is the nine ChorusParam records, while kChorusParameters lists eleven indices:
// copies (1) and noiseRate (10) have no smoothing record and no route.
const ModuleKindInfo ChorusModule::kKind{
    .name = "ChorusModule",
    .inputCount = 1,
    .outputCount = 1,
    .paramStateCount = kChorusParamCount,
    .parameters = kChorusParameters,
    .key = "chorus",
    .summary = "Stereo chorus: up to four copies per channel whose delays wander by a sine sweep and a "
               "random drift; instrument patches only.",
    .inputNames = kChorusInputs,
    .outputNames = kChorusOutputs,
    .routeTargets = kChorusRoutes,
};

// Each copy gets its own seeded generator, and each octave's noise start is (next() + 1) * 32768,
// so every copy and octave starts at a repeatable point along the noise.
ChorusModule::ChorusModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, kChorusParamCount) {
    params[kCentre].maxSlope = kCentreMaxSlope;
    for (int v = 0; v < kMaxCopies; ++v) {
        RandomGenerator random = RandomGenerator::fromIndex(kTapSeeds[v]);
        for (int o = 0; o < kNoiseOctaves; ++o) {
            noiseStart[v][o] = (static_cast<double>(random.next()) + 1.0) * 32768.0;
        }
    }
    // Sizes the sweep's phase buffer for 256 frames; setBlockSize builds the line here only if
    // sampleRate is already positive, otherwise a later setSampleRate builds it.
    setBlockSize(256);
}

// Index 1 is clamped to an integer 0..4 and sets firstBlock, so the taps of a changed copy count
// jump to their positions instead of gliding from stale ones. Index 10 is stored directly. Every
// other index passes the new and old values to noteParameterChange before the field changes.
// Unknown indices are ignored.
void ChorusModule::setParameter(int index, float value) {
    float* field = nullptr;
    int param = -1;
    switch (index) {
    case 1:
        copyCount = static_cast<int>(clampParameter(kChorusParameters[0], value));
        firstBlock = true;
        return;
    case 10:
        noiseRate = value;
        return;
    case 2:
        field = &centre;
        param = kCentre;
        break;
    case 3:
        field = &sweepDepth;
        param = kSweepDepth;
        break;
    case 4:
        field = &sweepRate;
        param = kSweepRate;
        break;
    case 5:
        field = &phaseSpread;
        param = kPhaseSpread;
        break;
    case 6:
        field = &stereoOffset;
        param = kStereoOffset;
        break;
    case 7:
        field = &noiseDepth;
        param = kNoiseDepth;
        break;
    case 8:
        field = &dryLevel;
        param = kDryLevel;
        break;
    case 9:
        field = &wetLevel;
        param = kWetLevel;
        break;
    case 11:
        field = &noiseRoughness;
        param = kNoiseRoughness;
        break;
    default:
        return;
    }
    noteParameterChange(param, value, *field);
    *field = value;
}

// A new note restarts the sweep at phase 0, and the next block places the taps and gains directly.
void ChorusModule::start(int key, int velocity) {
    Module::start(key, velocity);
    firstBlock = true;
    phaseSignal.controlEnd = 0.0f;
}

void ChorusModule::setSampleRate(float rate) {
    Module::setSampleRate(rate);
    // The line holds the longest delay plus the block written ahead of the reads; a power of two
    // so that indices wrap with a mask. At 44100 Hz this is 16384 samples.
    const double lineRate = limitTo(static_cast<double>(rate), 1.0, 1.0e6);
    const double needed = std::ceil(lineRate * kLineSeconds) + phaseCapacity + 2.0;
    lineSize = static_cast<int>(nextPowerOfTwo(static_cast<std::uint32_t>(needed)));
    lineMask = lineSize - 1;
    // Both channels share one allocation: channel c starts at c * lineSize, which is how process
    // addresses it.
    line = allocateArray<float>(2 * static_cast<std::size_t>(lineSize));
    writePos = 0;
    firstBlock = true; // the taps' positions belonged to the old line
}

// The buffer only grows: phaseCapacity never shrinks, and a block longer than it is cleared by
// process. The carried sweep phase is saved across the reallocation.
void ChorusModule::setBlockSize(int frames) {
    Module::setBlockSize(frames);
    if (frames > phaseCapacity) {
        const float phase = phaseSignal.controlEnd;
        phaseSignal.allocateChannels(1, frames);
        phaseSignal.controlEnd = phase;
        phaseCapacity = frames;
        if (sampleRate > 0.0f) {
            setSampleRate(sampleRate); // the line must also hold the longer block
        }
    }
}

// Seconds of song time at frame t of the block: the instrument's beat position over its tempo,
// plus t / sampleRate. With no instrument or a tempo of zero or less it counts from 0. For
// example, beat 8 at 2 beats per second with t = 441 at 44100 Hz gives 4.01 s.
double ChorusModule::songTime(int t) const noexcept {
    double seconds = 0.0;
    if (instrument != nullptr && instrument->beatsPerSecond > 0.0f) {
        seconds =
            static_cast<double>(instrument->beatPosition) / static_cast<double>(instrument->beatsPerSecond);
    }
    return seconds + static_cast<double>(t) / static_cast<double>(sampleRate);
}

// Octave o is sampled at its own start plus noiseRate * 2^o * time and weighted by roughness^o.
// Roughness 0.5 gives weights of 1, 0.5, 0.25 and so on. With noiseRate 0 every octave stays at
// its start, which gives a fixed offset per copy.
double ChorusModule::fractalNoise(int v, double time, double roughness) const noexcept {
    const GradientNoise& noise = gradientNoise();
    double sum = 0.0;
    double amplitude = 1.0;
    double rate = noiseRate;
    for (int o = 0; o < kNoiseOctaves; ++o) {
        sum += amplitude * static_cast<double>(noise(noiseStart[v][o] + rate * time));
        amplitude *= roughness;
        rate *= 2.0;
    }
    return sum;
}

// Writes n phase breakpoints, one per sub-block of step frames, and keeps the phase after the last
// one in controlEnd for the next call. A non-finite carried phase restarts at 0.
void ChorusModule::advanceSweep(int n, int step) noexcept {
    phaseSignal.length = n;
    phaseSignal.controlStep = step;
    double phase = phaseSignal.controlEnd;
    if (!std::isfinite(phase)) {
        phase = 0.0;
    }
    // A phase less than one cycle outside 0..2pi needs one correction; the floor below handles
    // larger overshoots.
    if (phase > kTwoPi) {
        phase -= kTwoPi;
    } else if (phase < 0.0) {
        phase += kTwoPi;
    }
    if (phase > kTwoPi || phase < 0.0) {
        // A fast sweep moved more than one cycle: carry all of them.
        phase -= kTwoPi * std::floor(phase / kTwoPi);
    }
    // Radians per sub-block per hertz. For example, step 64 at 48000 Hz gives about 0.00838 rad
    // for a 1 Hz sweep.
    const double perHertz = static_cast<double>(step) * kTwoPi / static_cast<double>(sampleRate);
    float* breakpoints = phaseSignal.channel[0];
    for (int k = 0; k < n; ++k) {
        breakpoints[k] = static_cast<float>(phase);
        // The rate's modulation at the sub-block's start counts whole and at its end half, so an
        // unmodulated sweep advances by exactly sweepRate cycles per second.
        const double start = modulationAt(kSweepRate, k * step, true);
        const double end = modulationAt(kSweepRate, (k + 1) * step, true);
        phase += (start + 0.5 * end + sweepRate) * perHertz;
    }
    phaseSignal.controlEnd = static_cast<float>(phase);
}

// Computes every tap's read position and both gains at frame t. With direct set it places them at
// once. Otherwise it sets per-sample steps that bring them from their current values to these over
// run samples.
void ChorusModule::evaluate(int t, int run, bool direct) noexcept {
    const double centreDelay = modulationAt(kCentre, t, true) + centre;
    const double depth = modulationAt(kSweepDepth, t, true) + sweepDepth;
    const double offset = modulationAt(kStereoOffset, t, true) + stereoOffset;
    const double noiseAmount = modulationAt(kNoiseDepth, t, true) + noiseDepth;
    const double roughness = modulationAt(kNoiseRoughness, t, true) + noiseRoughness;
    const float dry =
        dryLevelGain(modulationAt(kDryLevel, t, true) + dryLevel, [](float db) { return levelToGain(db); });
    const float wet =
        wetLevelGain(modulationAt(kWetLevel, t, true) + wetLevel, [](float db) { return levelToGain(db); });
    const double phase = phaseSignal.sampleAt(t);
    const int copies = copyCount;
    // Copy v sweeps at phase (v + side * offset) * spacing + phase. With spread 1 and four copies,
    // spacing is a quarter cycle, and offset moves the left channel back and the right channel
    // forward by that many spacings.
    const double spacing =
        copies > 0 ? (modulationAt(kPhaseSpread, t, true) + phaseSpread) * kTwoPi / copies : 0.0;

    // The noise of a copy is a function of song time alone, the same for both channels.
    const double time = songTime(t);
    double noise[kMaxCopies] = {};
    for (int v = 0; v < copies; ++v) {
        noise[v] = fractalNoise(v, time, roughness);
    }

    // now is the line index where frame t was written; a delay of d seconds reads d * sampleRate
    // samples behind it. For example, writePos 1000, t = 64 and d = 0.01 s at 48000 Hz give 1064 -
    // 480 = 584. Near the line's start the position can be negative, and reads mask it back into
    // the line.
    const double now = static_cast<double>(writePos) + t;
    const float invRun = 1.0f / static_cast<float>(run);
    for (int c = 0; c < 2; ++c) {
        const double side = c == 0 ? -1.0 : 1.0;
        for (int v = 0; v < copies; ++v) {
            double d = maths::sin((v + side * offset) * spacing + phase) * depth + noise[v] * noiseAmount +
                       centreDelay;
            d = limitTo(d, static_cast<double>(kShortestDelay), static_cast<double>(kLongestDelay));
            const float position = static_cast<float>(now - d * sampleRate);
            ChorusTap& tap = taps[c][v];
            if (direct) {
                tap.pos = position;
            } else {
                // The tap glides from wherever the last piece left it and, up to float rounding,
                // reaches position run samples later.
                tap.step = (position - tap.pos) * invRun;
            }
        }
    }
    if (direct) {
        wetGain = wet;
        dryGain = dry;
    } else {
        wetStep = (wet - wetGain) * invRun;
        dryStep = (dry - dryGain) * invRun;
    }
}

// advanceAllSmoothing runs before the checks, so smoothing keeps time even for a block that is
// cleared. A block is cleared when there is no input or line, when frames is not in
// 1..phaseCapacity, when the input has no channels, or when the output has fewer than two.
void ChorusModule::process(int frames) noexcept {
    advanceAllSmoothing(frames);
    SignalBuffer& out = *outputs[0];
    const SignalBuffer* in = inputBuffer(0);
    if (in == nullptr || !line || frames <= 0 || frames > phaseCapacity || in->channelCount < 1 ||
        out.channelCount < 2) {
        out.clear();
        return;
    }
    const ModulationGrid grid = subBlockGrid(*this, frames);
    advanceSweep(grid.points, grid.step);

    const int mask = lineMask;
    for (int c = 0; c < 2; ++c) {
        // A mono input feeds both channels from its channel 0.
        const float* source = in->channel[c < in->channelCount ? c : 0];
        float* target = line.get() + static_cast<std::size_t>(c) * lineSize;
        // The write splits at the line's end: each run copies run samples from source offset n to
        // line index at.
        forRingRuns(mask, writePos, frames,
                    [&](int at, int n, int run) { std::copy(source + n, source + n + run, target + at); });
    }

    // On the first block, and after a reset, taps and gains jump to frame 0's values instead of
    // gliding from stale positions.
    if (firstBlock) {
        evaluate(0, grid.step, true);
    }
    const int copies = copyCount;
    for (int k = 0; k < grid.points; ++k) {
        const int begin = k * grid.step;
        // Targets are taken at the sub-block's end, so across its step samples everything moves
        // from the previous end to this one.
        evaluate(begin + grid.step, grid.step, false);
        // Both channels ramp their gains from the same start with the same steps. The sub-block
        // runs in pieces: first the gain ramps and every tap's positions (the taps' running sums
        // side by side, so their additions overlap), then the dry part and, tap after tap, the
        // copies added into the output, in the order the sum always had.
        for (int piece = begin; piece < begin + grid.step; piece += kPieceFrames) {
            const int count = minimumOf(kPieceFrames, begin + grid.step - piece);
            float dries[kPieceFrames];
            float wets[kPieceFrames];
            // fillRamp writes count gain values and returns the value that follows them. Both
            // channels read these same arrays, so the gains advance once per piece, at the end.
            const float dryNext = fillRamp(dries, dryGain, dryStep, count);
            const float wetNext = fillRamp(wets, wetGain, wetStep, count);
            for (int c = 0; c < 2; ++c) {
                const float* lineChannel = line.get() + static_cast<std::size_t>(c) * lineSize;
                float* target = out.channel[c] + piece;
                // The taps' running positions, one lane per copy (unused lanes stay 0), one
                // row per sample.
                alignas(16) float tapPos[kMaxCopies] = {};
                alignas(16) float tapStep[kMaxCopies] = {};
                // Lanes for copies beyond copyCount stay 0 and are never read.
                for (int v = 0; v < copies; ++v) {
                    tapPos[v] = taps[c][v].pos;
                    tapStep[v] = taps[c][v].step;
                }
                alignas(16) float positions[kPieceFrames][kMaxCopies];
                // One register holds all four taps' positions, and each add advances every tap by
                // its own step for the next sample.
                __m128 pos = _mm_load_ps(tapPos);
                const __m128 step = _mm_load_ps(tapStep);
                for (int n = 0; n < count; ++n) {
                    _mm_store_ps(positions[n], pos);
                    pos = _mm_add_ps(pos, step);
                }
                _mm_store_ps(tapPos, pos);
                for (int v = 0; v < copies; ++v) {
                    taps[c][v].pos = tapPos[v];
                }
                // The dry part: the input samples just written to the line.
                forRingRuns(mask, writePos + piece, count, [&](int at, int n, int run) {
                    for (int j = 0; j < run; ++j) {
                        target[n + j] = dries[n + j] * lineChannel[at + j];
                    }
                });
                // The copies, added in order, four samples at a time: four rows of positions
                // turn into one row of four samples per copy.
                int n = 0;
                for (; n + 4 <= count; n += 4) {
                    __m128 p0 = _mm_load_ps(positions[n]);
                    __m128 p1 = _mm_load_ps(positions[n + 1]);
                    __m128 p2 = _mm_load_ps(positions[n + 2]);
                    __m128 p3 = _mm_load_ps(positions[n + 3]);
                    // After the transpose, p0..p3 hold the positions of copies 0..3, each for the
                    // four consecutive samples n..n+3.
                    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
                    const __m128 copyPositions[kMaxCopies] = {p0, p1, p2, p3};
                    const __m128 wet = _mm_loadu_ps(wets + n);
                    __m128 y = _mm_loadu_ps(target + n);
                    for (int v = 0; v < copies; ++v) {
                        y = _mm_add_ps(y,
                                       _mm_mul_ps(wet, interpolateFour(lineChannel, mask, copyPositions[v])));
                    }
                    _mm_storeu_ps(target + n, y);
                }
                // Samples left over from the groups of four read each copy by linear interpolation
                // between the two neighbouring line samples, with both indices masked into the
                // line.
                for (; n < count; ++n) {
                    float y = target[n];
                    for (int v = 0; v < copies; ++v) {
                        const float p = positions[n][v];
                        int i = static_cast<int>(p);
                        i -= p < static_cast<float>(i) ? 1 : 0; // floor for negative positions
                        const float f = p - static_cast<float>(i);
                        y += wets[n] * ((1.0f - f) * lineChannel[i & mask] + f * lineChannel[(i + 1) & mask]);
                    }
                    target[n] = y;
                }
            }
            dryGain = dryNext;
            wetGain = wetNext;
        }
    }
    // When writePos wraps, every tap position drops by lineSize as well, so each tap's distance
    // behind the write position stays the same and the float positions stay small.
    writePos += frames;
    if (writePos >= lineSize) {
        writePos -= lineSize;
        for (auto& channelTaps : taps) {
            for (ChorusTap& tap : channelTaps) {
                tap.pos -= static_cast<float>(lineSize);
            }
        }
    }
    // Cleared only after a complete block, so a rejected block keeps any pending direct placement.
    firstBlock = false;
}

} // namespace tonegraph
