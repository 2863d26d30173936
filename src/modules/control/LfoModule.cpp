#include "modules/control/LfoModule.h"

#include "dsp/Maths.h"
#include "dsp/Numeric.h"
#include "engine/Instrument.h"
#include "modules/control/ControlSignal.h"

#include <cmath>

namespace tonegraph {

namespace {
// Control rates (Hz) that decide the output's breakpoint spacing: smooth waves follow their rate,
// blocks with a corner or jump get a point every fourth frame.
constexpr float kCosineRateFactor = 32.0f; // points per cycle of the raised cosine
constexpr float kCornerRateFactor = 2.0f;  // points per cycle of the piecewise-linear waves
constexpr float kCornerBlockRate = 2000.0f;

constexpr const char* kWaveformNames[] = {"raisedCosine",    "triangle", "risingSawtooth",
                                          "fallingSawtooth", "square",   "invertedSquare"};
constexpr ParameterSpec kLfoParameters[] = {
    {1, "waveform", 0.0f, 5.0f, true, OutOfRange::Reject, false, "", 0.0f, false,
     "shape of one cycle, from 0 to 1 before the amplitude: raisedCosine (0.5 - 0.5 cos), triangle, "
     "rising or falling sawtooth, square (1 in the first half) or invertedSquare (1 in the second half)",
     kWaveformNames},
    {2, "sync", 0.0f, 19.0f, true, OutOfRange::Reject, false, "", 0.0f, true,
     "off: the cycle lasts 1 / rate; otherwise one cycle per this note value at the song's tempo",
     kTempoSyncNames},
    {3, "rate", -1000.0f, 1000.0f, false, OutOfRange::Reject, false, "Hz", 0.0f, false,
     "cycles per second while sync is off (negative runs the wave backwards); ignored when synchronised"},
    {4, "amplitude", -10000.0f, 10000.0f, false, OutOfRange::Reject, false, "", 1.0f, true,
     "scale of the output: the wave runs between 0 and this value"},
    {5, "phaseOffset", -36000.0f, 36000.0f, false, OutOfRange::Reject, false, "degrees", 0.0f, true,
     "shift of the wave (360 = one cycle); a voice's LFO starts each note at this phase"},
    {6, "fmDepth", -1000.0f, 1000.0f, false, OutOfRange::Reject, false, "Hz", 0.0f, true,
     "change of the rate per unit of the fm input"},
    {7, "amDepth", -100.0f, 100.0f, false, OutOfRange::Reject, false, "", 0.0f, true,
     "share of the amplitude the am input controls: amplitude x (1 - depth + depth x am); 0 ignores it"},
    {8, "pmDepth", -100.0f, 100.0f, false, OutOfRange::Reject, false, "cycles", 0.0f, true,
     "phase shift per unit of the pm input"},
};
constexpr const char* kInputNames[] = {"fm", "am", "pm"};
constexpr const char* kOutputNames[] = {"out"};

// Whether a phase that starts within..limit ahead of the last corner reaches the next one (or
// falls back past the last one) over an advance of the given radians, of either sign.
bool reachesCorner(double within, double advance, double limit) noexcept {
    return advance >= 0.0 ? within + advance > limit : within + advance < 0.0;
}
} // namespace

const ModuleKindInfo LfoModule::kKind{
    "LfoModule",
    3,
    1,
    0,
    kLfoParameters,
    nullptr,
    "lfo",
    "low-frequency oscillator: a periodic control signal at a free or tempo-synchronised rate; in a "
    "voice it restarts with every note, in the instrument it follows the song position",
    kInputNames,
    kOutputNames};

LfoModule::LfoModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 3, 0) {}

void LfoModule::setParameter(int index, float value) {
    switch (index) {
    case 1:
        waveform = wholeSetting(value, RaisedCosine, InvertedSquare);
        break;
    case 2:
        syncIndex = wholeSetting(value, 0, kTempoSyncCount - 1);
        break;
    case 3:
        rate = finiteSetting(value);
        break;
    case 4:
        amplitude = finiteSetting(value);
        break;
    case 5:
        // Degrees to radians: x (1/180) x pi.
        phaseOffset = finiteSetting(static_cast<float>(value * (1.0f / 180.0f) * kPi));
        break;
    case 6:
        fmDepth = finiteSetting(value);
        break;
    case 7:
        amDepth = finiteSetting(value);
        break;
    case 8:
        pmDepth = finiteSetting(value);
        break;
    default:
        break;
    }
}

void LfoModule::start(int key, int velocity) {
    Module::start(key, velocity);
    phase = 0.0f;
    if (outputs[0] != nullptr) {
        outputs[0]->clear();
    }
}

float LfoModule::waveValue(int shape, float x) noexcept {
    switch (shape) {
    case RaisedCosine:
        return 0.5f - 0.5f * maths::cos(x);
    case Triangle: {
        const double a = x / kPi;
        return static_cast<float>(a > 1.0 ? 2.0 - a : a);
    }
    case RisingSawtooth:
        return static_cast<float>(x / kTwoPi);
    case FallingSawtooth:
        return static_cast<float>(1.0 - x / kTwoPi);
    case Square:
        return x < kPi ? 1.0f : 0.0f;
    case InvertedSquare:
        return x < kPi ? 0.0f : 1.0f;
    default:
        return 0.0f;
    }
}

float LfoModule::valueAt(int position, const SignalBuffer* amInput,
                         const SignalBuffer* pmInput) const noexcept {
    float level = amplitude;
    if (amInput != nullptr) {
        level = level * (amInput->sampleAt(position) * amDepth + 1.0f - amDepth);
    }
    float shift = 0.0f;
    if (pmInput != nullptr) {
        shift = static_cast<float>(pmInput->sampleAt(position) * pmDepth * kTwoPi);
    }
    const float x = wrapPhase(phaseOffset + phase + shift);
    if (std::isnan(x)) {
        return 0.0f; // the phase has left the finite numbers: silence
    }
    return finiteOrZero(waveValue(waveform, x) * level);
}

void LfoModule::process(int frames) noexcept {
    if (outputs[0] == nullptr) {
        return;
    }
    // A tempo or rate that is not finite stops the wave.
    float cyclesPerSecond = cycleRate(syncIndex, rate, instrument->beatsPerSecond);
    if (!std::isfinite(cyclesPerSecond)) {
        cyclesPerSecond = 0.0f;
    }
    if (voice == nullptr) {
        phase = songPhase(syncIndex, cyclesPerSecond, instrument->beatPosition, instrument->beatsPerSecond);
    }

    // Output resolution. The corner test looks at the phase the wave is read at (offset
    // included), so a shifted square still gets its jump at full resolution.
    const double blockAdvance = kTwoPi * frames * static_cast<double>(cyclesPerSecond) / sampleRate;
    const float speed = std::abs(cyclesPerSecond);
    const float wavePhase = wrapPhase(phaseOffset + phase);
    switch (waveform) {
    case RaisedCosine:
        controlRate = kCosineRateFactor * speed;
        break;
    case Triangle:
    case Square:
    case InvertedSquare:
        // Corners at 0 and pi: the position within the half cycle, taken with the float pi.
        controlRate = reachesCorner(std::fmod(static_cast<double>(wavePhase), kPiFloat), blockAdvance, kPi)
                          ? kCornerBlockRate
                          : kCornerRateFactor * speed;
        break;
    default:
        // The sawtooth jumps where the phase wraps.
        controlRate =
            reachesCorner(wavePhase, blockAdvance, kTwoPi) ? kCornerBlockRate : kCornerRateFactor * speed;
        break;
    }
    // A source slower than the wave decides: an input that changes once per block (velocity, key)
    // keeps the output at one point per block.
    for (int i = 0; i < 3; ++i) {
        if (isInputLive(i)) {
            controlRate = minimum(controlRate, inputs[i].source->controlRate);
        }
    }

    SignalBuffer& out = *outputs[0];
    out.layoutControl(controlRate, sampleRate, frames);
    const int step = out.controlStep;
    const float radiansPerHertz = static_cast<float>(step * kTwoPi / sampleRate);
    const SignalBuffer* fmInput = inputBuffer(0);
    const SignalBuffer* amInput = inputBuffer(1);
    const SignalBuffer* pmInput = inputBuffer(2);
    float* points = out.channel[0];
    for (int j = 0; j < out.length; ++j) {
        const int position = j * step;
        points[j] = valueAt(position, amInput, pmInput);
        const float advance =
            fmInput != nullptr ? (fmInput->sampleAt(position) * fmDepth + cyclesPerSecond) * radiansPerHertz
                               : radiansPerHertz * cyclesPerSecond;
        phase = wrapPhase(phase + advance);
    }
    out.controlEnd = valueAt(frames, amInput, pmInput);
    if (std::isnan(phase)) {
        phase = 0.0f; // start again from 0 once the rate is finite again
    }
}

} // namespace tonegraph
