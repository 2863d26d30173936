#include "modules/control/EnvelopeModule.h"

#include "dsp/Maths.h"
#include "modules/control/EnvelopeParameters.h"

#include <cmath>

namespace tonegraph {

namespace {
// Index 9 is a level factor per second less one: -0.9999 falls by 80 dB a second, 9 rises by 20.
// A rising sustain has no natural end while the key is held, so the rise is kept gentle.
constexpr auto kEnvelopeParameters = envelopeDeclarations(
    {kEnvelopeSustain, "sustain", -1000.0f, 1000.0f, false, OutOfRange::Reject, false, "", 0.0f, false,
     "level held after the decay while the key is down, as a share of the peak (1 = the peak)"},
    {kEnvelopeSustainSlope, "sustainSlope", -0.9999f, 9.0f, false, OutOfRange::Reject, false, "", 0.0f, true,
     "factor by which the sustain level changes per second while held, less one: 0 flat, 1 doubles, "
     "-0.5 halves it every second"});
constexpr const char* kOutputNames[] = {"out"};
} // namespace

const ModuleKindInfo EnvelopeModule::kKind{
    "EnvelopeModule",
    0,
    1,
    0,
    kEnvelopeParameters,
    nullptr,
    "envelope",
    "the note envelope (delay, attack, hold, decay, sustain, release) as a control signal that peaks "
    "at 1, for routes and other control modules",
    {},
    kOutputNames};

EnvelopeModule::EnvelopeModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 0, 0) {}

void EnvelopeModule::setParameter(int index, float value) {
    if (index == kEnvelopeSustain) {
        settings.sustain = value;
    } else if (index == kEnvelopeSustainSlope) {
        // A factor of v + 1 per second in decibels; v <= -1 has no logarithm and takes the
        // steepest fall instead.
        const float slope = value > -1.0f ? 20.0f * maths::log10(value + 1.0f) : -kSteepestSustainSlope;
        settings.sustainSlope = boundedSustainSlope(slope);
    } else {
        storeCommonEnvelopeSetting(settings, index, value);
    }
}

void EnvelopeModule::start(int key, int velocity) {
    Module::start(key, velocity);
    if (outputs[0] != nullptr) {
        outputs[0]->clear();
    }
    generator.settings = settings;
    generator.start();
}

void EnvelopeModule::release() {
    generator.release();
}

void EnvelopeModule::setSampleRate(float rate) {
    Module::setSampleRate(rate);
    generator.sampleRate = rate;
}

void EnvelopeModule::process(int frames) noexcept {
    if (outputs[0] == nullptr) {
        return;
    }
    const float rate = generator.breakpointRate(frames);
    controlRate = rate;
    SignalBuffer& out = *outputs[0];
    out.layoutControl(rate, sampleRate, frames);
    const float step = static_cast<float>(out.controlStep) / generator.sampleRate;
    float* points = out.channel[0];
    for (int i = 0; i < out.length; ++i) {
        points[i] = boundedEnvelopeLevel(generator.valueAt(generator.time));
        generator.time += step;
    }
    out.controlEnd = boundedEnvelopeLevel(generator.valueAt(generator.time));
}

} // namespace tonegraph
