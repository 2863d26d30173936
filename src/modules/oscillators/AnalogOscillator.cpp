#include "modules/oscillators/AnalogOscillator.h"

#include "dsp/Maths.h"
#include "engine/Voice.h"

#include <cmath>

namespace tonegraph {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kInversePi = 0.3183098861837907;
constexpr float kPi = 3.14159265f;
constexpr float kHighestNote = 127.0f;   // about 12.5 kHz: under half a turn of phase per sample
constexpr float kDullestColour = -20.0f; // dB

constexpr const char* kWaveformNames[] = {"sawtooth", "pulse", "noise", "noisySine"};
constexpr const char* kNoiseTypeNames[] = {"white", "pink"};
constexpr ParameterSpec kOscillatorParameters[] = {
    {1, "waveform", 0.0f, 3.0f, true, OutOfRange::Reject, false, "", 0.0f, false,
     "the sound: a band-limited rising sawtooth, a pulse, filtered noise, or a sine with a noisy phase",
     kWaveformNames},
    {2, "coarse", -128.0f, 128.0f, false, OutOfRange::Reject, false, "semitones", 0.0f, true,
     "transposition, rounded to whole semitones"},
    {3, "fine", -128.0f, 128.0f, false, OutOfRange::Reject, false, "semitones", 0.0f, true,
     "fine transposition, added to coarse"},
    {4, "pulseWidth", 0.0f, 1.0f, false, OutOfRange::Reject, false, "", 0.5f, true,
     "pulse: the share of each period spent low (0.5 a square wave); kept within 0.02..0.98"},
    {5, "noiseType", 0.0f, 1.0f, true, OutOfRange::Reject, false, "", 0.0f, true,
     "noise: white, or pink (3 dB less per octave)", kNoiseTypeNames},
    {6, "noiseColour", kDullestColour, 0.0f, false, OutOfRange::Reject, false, "dB", 0.0f, true,
     "noise: a one-pole low-pass, from 0 (unfiltered) through -10 (about 3 kHz) to -20 (about 30 Hz) "
     "at 44.1 kHz, the level kept up as it dulls"},
    {7, "phaseNoise", 0.0f, 2.0f, false, OutOfRange::Reject, false, "", 0.0f, true,
     "noisy sine: random steps of the phase, growing with the square root of the pitch; 0 a pure sine"},
};
// The four parameter records routes can move.
constexpr RouteTargetSpec kOscillatorRouteTargets[] = {
    {1, "pitch", 0, "semitones", "added to the pitch (the voice's note plus coarse and fine)"},
    {2, "pulseWidth", 4, "", "added to the pulse width at half scale: one unit moves it by half a period"},
    {3, "noiseColour", 6, "dB", "added to the noise colour"},
    {4, "phaseNoise", 7, "", "added to the phase noise"},
};
constexpr const char* kOutputNames[] = {"out"};

// A choice among a few kinds sent as a float, truncated toward zero; values beyond the int range
// saturate and NaN gives -1, a kind that does not exist (the oscillator is then silent).
int truncatedChoice(float value) noexcept {
    if (!(value > -2147483520.0f)) {
        return value != value ? -1 : -2147483520;
    }
    return value < 2147483520.0f ? static_cast<int>(value) : 2147483520;
}

// Parabolic sine approximation for x in -3 pi .. 3 pi (one wrap toward -pi .. pi), refined by
// one correction step: |error| < 0.0011.
inline float fastSine(float x) noexcept {
    if (x < -3.14159265f) {
        x += 6.28318531f;
    } else if (x > 3.14159265f) {
        x -= 6.28318531f;
    }
    const float y = 1.27323954f * x - 0.405284735f * x * std::abs(x);
    return y + 0.225f * (y * std::abs(y) - y);
}

// The phase brought back into 0 .. 2 pi after a jump out of the range the per-sample wraps
// handle; a non-finite phase starts again from 0.
float reducedPhase(float phase) noexcept {
    if (!std::isfinite(phase)) {
        return 0.0f;
    }
    double reduced = std::fmod(static_cast<double>(phase), kTwoPi); // exact
    if (reduced < 0.0) {
        reduced += kTwoPi;
    }
    return static_cast<float>(reduced);
}

} // namespace

const ModuleKindInfo AnalogOscillator::kKind{
    "AnalogOscillator",
    0,
    1,
    4,
    kOscillatorParameters,
    nullptr,
    "analogOscillator",
    "analog-style voice oscillator: alias-free sawtooth or pulse, white or pink noise with a colour "
    "filter, or a sine with a noisy phase, at the voice's pitch",
    {},
    kOutputNames,
    kOscillatorRouteTargets};

AnalogOscillator::AnalogOscillator(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 0, 4), table(&blepTable()) {
    params[0].smoothing = 0.08f;
    params[0].maxSlope = 10.0f;
    for (int i = 0; i < kCorrectionCount; ++i) {
        activeList[i] = static_cast<std::uint16_t>(i);
    }
}

void AnalogOscillator::setParameter(int index, float value) {
    switch (index) {
    case 1:
        waveform = truncatedChoice(value);
        break;
    case 2: {
        // Rounded to the nearest semitone, halves upward. Kept within the int range; the pitch is
        // clamped to the note range anyway.
        float rounded = std::floor(value + 0.5f);
        if (rounded != rounded) {
            rounded = 0.0f;
        }
        rounded = rounded < -1000.0f ? -1000.0f : (rounded > 1000.0f ? 1000.0f : rounded);
        noteParameterChange(0, rounded + fine, static_cast<float>(coarse) + fine);
        coarse = static_cast<int>(rounded);
        break;
    }
    case 3:
        noteParameterChange(0, value + static_cast<float>(coarse), static_cast<float>(coarse) + fine);
        fine = value;
        break;
    case 4:
        noteParameterChange(1, value, pulseWidth);
        pulseWidth = value;
        break;
    case 5:
        noiseType = truncatedChoice(value);
        break;
    case 6:
        noteParameterChange(2, value, noiseColour);
        noiseColour = value;
        break;
    case 7:
        noteParameterChange(3, value, phaseNoise);
        phaseNoise = value;
        break;
    default:
        break;
    }
}

void AnalogOscillator::start(int key, int velocity) {
    Module::start(key, velocity);
    phase = 0.0f;
    pulseHigh = false;
    noiseState = 0.0f;
}

bool AnalogOscillator::isActive(bool mark) {
    if (activeMark) {
        return true;
    }
    if (mark) {
        activeMark = true;
    }
    return activeMark;
}

float AnalogOscillator::incrementAt(int frame) const noexcept {
    const float keyPitch = voice != nullptr ? voice->pitch.sampleAt(frame) : 0.0f;
    float p = modulationAt(0, frame, true) + keyPitch + static_cast<float>(coarse) + fine;
    if (!(p >= 0.0f)) {
        p = 0.0f; // also NaN
    } else if (p > kHighestNote) {
        p = kHighestNote;
    }
    const float hz = 440.0f * maths::exp2((p - 69.0f) / 12.0f);
    return static_cast<float>(kTwoPi * hz / sampleRate);
}

float AnalogOscillator::colourCoefficientAt(int frame) const noexcept {
    float d = modulationAt(2, frame, true) + noiseColour;
    if (!(d >= kDullestColour)) {
        d = kDullestColour; // also NaN
    } else if (d > 0.0f) {
        d = 0.0f;
    }
    // e = 2^(-1 / 10^(d / 20)) runs from 0.5 at 0 dB to about 0.00098 at -20 dB.
    const float e = maths::exp2(-1.0f / maths::pow(10.0f, d / 20.0f));
    return 4.0f * e / (2.0f * e + 1.0f);
}

void AnalogOscillator::addCorrection(int frame, float before, float after, float fraction) noexcept {
    if (activeCount >= kCorrectionCount) {
        return; // cannot happen in use (see kCorrectionCount); a lost correction only aliases
    }
    BlepCorrection& c = corrections[activeList[activeCount]];
    ++activeCount;
    const float exact = fraction * static_cast<float>(BlepTable::kOversampling);
    const float position = std::floor(exact);
    c.startFrame = frame;
    c.jump = before - after;
    // A jump more than the table's length in the past (after a steep pitch fall or pulse width
    // change between control points) is already complete: it adds nothing.
    if (position >= 0.0f && position < static_cast<float>(BlepTable::kLength)) {
        c.tablePosition = static_cast<int>(position);
        c.between = exact - position;
        c.running = true;
    } else {
        c.tablePosition = BlepTable::kLength;
        c.between = 0.0f;
        c.running = false;
    }
}

void AnalogOscillator::process(int frames) noexcept {
    advanceAllSmoothing(frames);
    if (!reachable || outputs[0] == nullptr) {
        return;
    }
    SignalBuffer& output = *outputs[0];
    float* out = output.channel[0];
    ModulationGrid grid = finestModulationGrid(frames);
    const int step = grid.step > 0 ? grid.step : frames;

    // Only a noisy sine with a huge phase noise can leave this range; the wraps below assume it.
    if (!(phase >= -kPi && phase <= 2.0f * static_cast<float>(kTwoPi))) {
        phase = reducedPhase(phase);
    }
    if (!(sampleRate > 0.0f)) {
        for (int i = 0; i < frames; ++i) {
            out[i] = 0.0f;
        }
    } else {
        switch (waveform) {
        case kSawtooth:
            renderSawtooth(out, frames, step);
            break;
        case kPulse:
            renderPulse(out, frames, step);
            break;
        case kNoise:
            renderNoise(out, frames, step);
            break;
        case kNoisySine:
            renderNoisySine(out, frames, step);
            break;
        default:
            for (int i = 0; i < frames; ++i) {
                out[i] = 0.0f;
            }
            break;
        }
    }
    applyCorrections(out, frames);
    if (output.channelCount > 1) {
        float* right = output.channel[1];
        for (int i = 0; i < frames; ++i) {
            right[i] = out[i];
        }
    }
}

void AnalogOscillator::renderSawtooth(float* out, int frames, int step) noexcept {
    float p = phase;
    float w = incrementAt(0);
    for (int begin = 0; begin < frames; begin += step) {
        const int end = begin + step < frames ? begin + step : frames;
        const float dw = (incrementAt(end) - w) / static_cast<float>(end - begin);
        for (int i = begin; i < end; ++i) {
            if (p > kTwoPi) {
                p = static_cast<float>(p - kTwoPi);
                addCorrection(i, 1.0f, -1.0f, p / w);
            }
            // phase / pi - 1: rises from -1 to +1 over the period, then drops by 2.
            out[i] = static_cast<float>(p * kInversePi - 1.0);
            p += w;
            w += dw;
        }
    }
    phase = p;
}

void AnalogOscillator::renderPulse(float* out, int frames, int step) noexcept {
    // Low for the first width of the period, high for the rest. The width is read once a block.
    float width = modulationAt(1, 0, true) * 0.5f + pulseWidth;
    if (!(width >= 0.02f)) {
        width = 0.02f; // also NaN
    } else if (width > 0.98f) {
        width = 0.98f;
    }
    const float threshold = static_cast<float>(width * kTwoPi);
    float p = phase;
    bool high = pulseHigh;
    float w = incrementAt(0);
    for (int begin = 0; begin < frames; begin += step) {
        const int end = begin + step < frames ? begin + step : frames;
        const float dw = (incrementAt(end) - w) / static_cast<float>(end - begin);
        for (int i = begin; i < end; ++i) {
            if (!high && p > threshold) {
                addCorrection(i, -1.0f, 1.0f, (p - threshold) / w);
                high = true;
            }
            if (p > kTwoPi) {
                p = static_cast<float>(p - kTwoPi);
                addCorrection(i, 1.0f, -1.0f, p / w);
                high = false;
            }
            out[i] = high ? 1.0f : -1.0f;
            p += w;
            w += dw;
        }
    }
    phase = p;
    pulseHigh = high;
}

void AnalogOscillator::renderNoise(float* out, int frames, int step) noexcept {
    if (noiseType != kWhite && noiseType != kPink) {
        for (int i = 0; i < frames; ++i) {
            out[i] = 0.0f;
        }
        return;
    }
    // A one-pole low-pass; dividing by sqrt(a) keeps the level of the dull noise up.
    float state = noiseState;
    float a = colourCoefficientAt(0);
    for (int begin = 0; begin < frames; begin += step) {
        const int end = begin + step < frames ? begin + step : frames;
        const float da = (colourCoefficientAt(end) - a) / static_cast<float>(end - begin);
        for (int i = begin; i < end; ++i) {
            const float x = noiseType == kWhite ? whiteNoise.next() : pinkNoise.next();
            state += (x - state) * a;
            out[i] = state / std::sqrt(a);
            a += da;
        }
    }
    noiseState = state;
}

void AnalogOscillator::renderNoisySine(float* out, int frames, int step) noexcept {
    float p = phase;
    float w = incrementAt(0);
    float g = modulationAt(3, 0, true) + phaseNoise;
    for (int begin = 0; begin < frames; begin += step) {
        const int end = begin + step < frames ? begin + step : frames;
        const float count = static_cast<float>(end - begin);
        const float dw = (incrementAt(end) - w) / count;
        const float dg = (modulationAt(3, end, true) + phaseNoise - g) / count;
        for (int i = begin; i < end; ++i) {
            out[i] = fastSine(p);
            const float r = whiteNoise.next();
            // The phase takes a random step that grows with the square root of the increment.
            p = p + w + r * std::sqrt(w) * g;
            g += dg;
            if (p > kTwoPi) {
                p = static_cast<float>(p - kTwoPi);
            }
            if (!(p >= -kPi && p <= kTwoPi)) {
                p = reducedPhase(p); // a step of more than half a turn: only huge phase noise
            }
            w += dw;
        }
    }
    phase = p;
}

void AnalogOscillator::applyCorrections(float* out, int frames) noexcept {
    constexpr int kStride = BlepTable::kOversampling;
    const float* residual = table->residual.data();
    for (int j = 0; j < activeCount; ++j) {
        BlepCorrection& c = corrections[activeList[j]];
        if (c.running && c.startFrame < frames) {
            // Points left in the table, one per sample, and the samples left in the block.
            const int pointsLeft = (BlepTable::kLength - 1 - c.tablePosition) / kStride + 1;
            const int count = pointsLeft < frames - c.startFrame ? pointsLeft : frames - c.startFrame;
            const float* source = residual + c.tablePosition;
            float* target = out + c.startFrame;
            // Linear interpolation between neighbouring points, the jump folded into both weights.
            // The point after the last one is the table's extra 0, so source[k * kStride + 1] stays
            // inside it.
            const float nearWeight = c.jump * (1.0f - c.between);
            const float farWeight = c.jump * c.between;
            for (int k = 0; k < count; ++k) {
                target[k] += source[k * kStride] * nearWeight + source[k * kStride + 1] * farWeight;
            }
            c.tablePosition += count * kStride;
            c.running = c.tablePosition < BlepTable::kLength;
        }
        c.startFrame = 0;
    }
    // Drop the finished ones; an entry swapped into place k is looked at in a later block.
    for (int k = 0; k < activeCount; ++k) {
        if (!corrections[activeList[k]].running) {
            const std::uint16_t finished = activeList[k];
            activeList[k] = activeList[activeCount - 1];
            activeList[activeCount - 1] = finished;
            --activeCount;
        }
    }
}

} // namespace tonegraph
