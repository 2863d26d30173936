#include "modules/control/SampleHoldModule.h"

#include "engine/Instrument.h"
#include "modules/control/ControlSignal.h"

#include <cmath>

namespace tonegraph {

namespace {
// Control rate (Hz) of a block in which a new value is due: a point every fourth frame, so the
// step lands within four frames of the end of the cycle.
constexpr float kStepBlockRate = 10000.0f;
// The song-position phase has wrapped since the last block when it moved from above this ...
constexpr float kLateInCycle = 6.0f;
// ... to below this.
constexpr float kEarlyInCycle = 0.1f;

constexpr ParameterSpec kSampleHoldParameters[] = {
    {1, "sync", 0.0f, 19.0f, true, OutOfRange::Reject, false, "", 0.0f, true,
     "off: a new value every 1 / rate seconds; otherwise one per this note value at the song's tempo",
     kTempoSyncNames},
    {2, "rate", -1000.0f, 1000.0f, false, OutOfRange::Reject, false, "Hz", 0.0f, false,
     "new values per second while sync is off; ignored when synchronised"},
    {3, "amplitude", -10000.0f, 10000.0f, false, OutOfRange::Reject, false, "", 1.0f, true,
     "scale of the output: the held value times this"},
};
constexpr const char* kInputNames[] = {"in"};
constexpr const char* kOutputNames[] = {"out"};
} // namespace

const ModuleKindInfo SampleHoldModule::kKind{
    "SampleHoldModule",
    1,
    1,
    0,
    kSampleHoldParameters,
    nullptr,
    "sampleHold",
    "sample and hold: once per cycle takes its input's value (a random number in 0..1 when nothing is "
    "connected) and holds it; in the instrument the cycles follow the song position",
    kInputNames,
    kOutputNames};

SampleHoldModule::SampleHoldModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, 0) {}

void SampleHoldModule::setParameter(int index, float value) {
    switch (index) {
    case 1:
        syncIndex = wholeSetting(value, 0, kTempoSyncCount - 1);
        break;
    case 2:
        rate = finiteSetting(value);
        break;
    case 3:
        amplitude = finiteSetting(value);
        break;
    default:
        break;
    }
}

void SampleHoldModule::start(int key, int velocity) {
    Module::start(key, velocity);
    phase = 0.0f;
    if (outputs[0] != nullptr) {
        outputs[0]->clear();
    }
}

void SampleHoldModule::takeValue() noexcept {
    if (const SignalBuffer* input = inputBuffer(0)) {
        held = input->sampleAt(0);
    } else {
        held = (generator.next() + 1.0f) * 0.5f;
    }
}

void SampleHoldModule::process(int frames) noexcept {
    if (outputs[0] == nullptr) {
        return;
    }
    // A tempo or rate that is not finite holds the value for ever.
    float cyclesPerSecond = cycleRate(syncIndex, rate, instrument->beatsPerSecond);
    if (!std::isfinite(cyclesPerSecond)) {
        cyclesPerSecond = 0.0f;
    }
    if (voice == nullptr) {
        const float previous = phase;
        const float now =
            songPhase(syncIndex, cyclesPerSecond, instrument->beatPosition, instrument->beatsPerSecond);
        phase = std::isnan(now) ? 0.0f : now;
        // Wrapped between the blocks (forwards, or backwards for a negative rate).
        const bool wrapped = cyclesPerSecond >= 0.0f ? phase < kEarlyInCycle && previous > kLateInCycle
                                                     : phase > kLateInCycle && previous < kEarlyInCycle;
        if (wrapped) {
            takeValue();
        }
    }

    const double blockAdvance = 2.0 * cyclesPerSecond * frames * kPi / sampleRate;
    const bool due = blockAdvance >= 0.0 ? phase + blockAdvance > kTwoPi : phase + blockAdvance < 0.0;
    controlRate = due ? kStepBlockRate : std::abs(cyclesPerSecond);

    SignalBuffer& out = *outputs[0];
    out.layoutControl(controlRate, sampleRate, frames);
    const float advance = static_cast<float>(out.controlStep * kTwoPi / sampleRate * cyclesPerSecond);
    float* points = out.channel[0];
    for (int j = 0; j < out.length; ++j) {
        points[j] = finiteOrZero(amplitude * held);
        phase += advance;
        if (phase > kTwoPi || phase < 0.0f) {
            phase = wrapPhase(phase);
            takeValue(); // output from the next point on
        }
    }
    out.controlEnd = finiteOrZero(held * amplitude);
}

} // namespace tonegraph
