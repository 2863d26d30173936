#include "modules/audio/VoiceInputModule.h"

namespace tonegraph {

const ModuleKindInfo VoiceInputModule::kKind{"VoiceInputModule", 0, 1, 0, {}};

VoiceInputModule::VoiceInputModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 0, 0) {
    ownedOutputs[0] = std::make_unique<SignalBuffer>(2, 256);
    outputs[0] = ownedOutputs[0].get();
}

} // namespace tonegraph
