/*
 * Reports the voice's pitch relative to a reference key as a control signal. Each block, process
 * takes the pitch signal's first point and its end value, subtracts the reference and scales both
 * by kReciprocal127 before handing them to writeBlockLine, so a glide within the block carries
 * through. setParameter only reacts to index 1.
 */
#include "modules/control/KeyTrackModule.h"

#include "engine/Voice.h"
#include "modules/control/ControlSignal.h"

namespace tonegraph {

namespace {
constexpr int kHighestKey = 127;
constexpr ParameterSpec kKeyTrackParameters[] = {
    {1, "referenceKey", 0.0f, 127.0f, true, OutOfRange::Reject, false, "note", 60.0f, true,
     "the note at which the output is 0 (60 = C4)"},
};
constexpr const char* kOutputNames[] = {"out"};
} // namespace

const ModuleKindInfo KeyTrackModule::kKind{
    "KeyTrackModule",
    0,
    1,
    0,
    kKeyTrackParameters,
    nullptr,
    "keyTrack",
    "the voice's pitch relative to the reference key, following glides: (pitch - reference) / "
    "127, so a route amount of 127 moves a target in semitones along with the key",
    {},
    kOutputNames};

KeyTrackModule::KeyTrackModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 0, 0) {}

void KeyTrackModule::setParameter(int index, float value) {
    if (index == 1) {
        // The note number is kept as a whole value between 0 and kHighestKey.
        referenceKey = wholeSetting(value, 0, kHighestKey);
    }
}

void KeyTrackModule::process(int frames) noexcept {
    if (outputs[0] == nullptr) {
        return;
    }
    controlRate = 0.0f;
    // With no voice both ends stay 0, so the output is flat 0.
    float from = 0.0f;
    float to = 0.0f;
    if (voice != nullptr) {
        // The pitch signal has one point per block: its first value and its end value.
        const float reference = static_cast<float>(referenceKey);
        // Pitch 72 against reference 60 gives 12 / 127, about 0.094; a route amount of 127 turns
        // that back into 12 semitones.
        from = (voice->pitch.channel[0][0] - reference) * kReciprocal127;
        to = (voice->pitch.controlEnd - reference) * kReciprocal127;
    }
    writeBlockLine(*outputs[0], sampleRate, frames, from, to);
}

} // namespace tonegraph
