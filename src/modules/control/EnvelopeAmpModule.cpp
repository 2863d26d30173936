#include "modules/control/EnvelopeAmpModule.h"

#include "dsp/Numeric.h"
#include "dsp/Ramp.h"
#include "modules/control/EnvelopeParameters.h"

#include <cmath>

namespace tonegraph {

namespace {
// The sustain is in decibels (at most +100 dB, the level cap). Its slope may rise by at most
// 20 dB a second: a rising sustain has no natural end while the key is held.
constexpr auto kEnvelopeAmpParameters = envelopeDeclarations(
    {kEnvelopeSustain, "sustainDb", -400.0f, 100.0f, false, OutOfRange::Reject, false, "dB", 0.0f, false,
     "level held after the decay while the key is down, relative to the peak (0 dB)"},
    {kEnvelopeSustainSlope, "sustainSlopeDb", -200.0f, 20.0f, false, OutOfRange::Reject, false, "dB/s", 0.0f,
     true,
     "change of the sustain level per second while held, at 6 dB per doubling: -6 halves it every second"});
constexpr const char* kInputNames[] = {"in"};
constexpr const char* kOutputNames[] = {"out"};

// The frames between breakpoints of a control signal of the given rate: the same choice as the
// control layout of a signal buffer (every frame, every 4 frames, or once per block), compared in
// double so that tiny or non-finite rates stay defined.
int controlStepFor(float rate, float sampleRate, int frames) noexcept {
    double ratio = frames;
    if (rate != 0.0f) {
        ratio = std::floor(static_cast<double>(sampleRate) / static_cast<double>(rate));
        if (ratio != ratio) {
            ratio = frames;
        }
    }
    if (ratio < 4.0) {
        return 1;
    }
    return ratio < frames ? 4 : frames;
}
} // namespace

const ModuleKindInfo EnvelopeAmpModule::kKind{
    "EnvelopeAmpModule",
    1,
    1,
    0,
    kEnvelopeAmpParameters,
    nullptr,
    "envelopeAmp",
    "multiplies the voice's sound by the note envelope (sustain in dB); the voice ends once the "
    "released envelope has fallen below -72 dB",
    kInputNames,
    kOutputNames};

EnvelopeAmpModule::EnvelopeAmpModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, 0) {}

void EnvelopeAmpModule::setParameter(int index, float value) {
    if (index == kEnvelopeSustain) {
        settings.sustain = dbToGain(value);
    } else if (index == kEnvelopeSustainSlope) {
        settings.sustainSlope = boundedSustainSlope(value);
    } else {
        storeCommonEnvelopeSetting(settings, index, value);
    }
}

void EnvelopeAmpModule::start(int key, int velocity) {
    Module::start(key, velocity);
    generator.settings = settings;
    generator.start();
    gain = 0.0f;
}

void EnvelopeAmpModule::release() {
    generator.release();
}

void EnvelopeAmpModule::setSampleRate(float rate) {
    Module::setSampleRate(rate);
    generator.sampleRate = rate;
}

void EnvelopeAmpModule::process(int frames) noexcept {
    if (outputs[0] == nullptr) {
        return;
    }
    SignalBuffer& out = *outputs[0];
    const SignalBuffer* in = inputBuffer(0);
    if (in == nullptr) {
        out.clear();
        return;
    }
    if (in != &out) {
        in->copyTo(out);
    }
    float* left = out.channel[0];
    float* right = out.channelCount > 1 ? out.channel[1] : nullptr;
    const int step = controlStepFor(generator.breakpointRate(frames), sampleRate, frames);
    const float stepTime = static_cast<float>(step) / generator.sampleRate;
    float g = gain;
    float slope = gainStep;
    for (int begin = 0; begin < frames; begin += step) {
        // The gain runs linearly from its value now to the envelope at the segment's end.
        const float target = boundedEnvelopeLevel(generator.valueAt(generator.time + stepTime));
        slope = (target - g) / static_cast<float>(step);
        const int end = begin + step < frames ? begin + step : frames;
        // The gains of the stretch (the running sum g, g + slope, ...) are set out first, so the
        // products vectorise.
        for (int at = begin; at < end; at += kRampRun) {
            const int run = end - at < kRampRun ? end - at : kRampRun;
            float gains[kRampRun];
            g = fillRamp(gains, g, slope, run);
            for (int i = 0; i < run; ++i) {
                left[at + i] *= gains[i];
            }
            if (right != nullptr) {
                for (int i = 0; i < run; ++i) {
                    right[at + i] *= gains[i];
                }
            }
        }
        generator.time += stepTime;
    }
    gain = g;
    gainStep = slope;
}

bool EnvelopeAmpModule::isActive(bool mark) {
    if (activeMark) {
        return true;
    }
    Module* source = inputModule(0);
    if (source == nullptr || !source->isActive(mark) || !mark) {
        return activeMark;
    }
    if (!generator.started) {
        activeMark = false;
    } else if (!generator.released || !(generator.releaseBegin() < generator.time)) {
        activeMark = true;
    } else {
        // NaN counts as ended: a voice must never hang on a broken value.
        activeMark = boundedEnvelopeLevel(generator.valueAt(generator.time)) >= kEndLevel;
    }
    return activeMark;
}

} // namespace tonegraph
