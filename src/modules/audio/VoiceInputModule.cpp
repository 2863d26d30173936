/*
 * A source module with no inputs and no parameters; it owns its one stereo output buffer, which
 * the instrument fills with the voice sum.
 */
#include "modules/audio/VoiceInputModule.h"

namespace tonegraph {

namespace {
constexpr const char* const kVoiceInputOutputs[] = {"out"};
} // namespace

const ModuleKindInfo VoiceInputModule::kKind{
    .name = "VoiceInputModule",
    .inputCount = 0,
    .outputCount = 1,
    .paramStateCount = 0,
    .parameters = {},
    .key = "voiceInput",
    .summary = "The sum of the instrument's voices, where its effect chain starts.",
    .outputNames = kVoiceInputOutputs,
};

VoiceInputModule::VoiceInputModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 0, 0) {
    // Two channels of 256 frames, owned here; outputs[0] only points at it.
    ownedOutputs[0] = std::make_unique<SignalBuffer>(2, 256);
    outputs[0] = ownedOutputs[0].get();
}

} // namespace tonegraph
