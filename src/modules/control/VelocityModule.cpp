/*
 * Turns the voice's note velocity into a control signal scaled to 0..1 by kReciprocal127, and
 * writes it as a flat line over each block.
 */
#include "modules/control/VelocityModule.h"

#include "engine/Voice.h"
#include "modules/control/ControlSignal.h"

namespace tonegraph {

namespace {
constexpr const char* kOutputNames[] = {"out"};
} // namespace

const ModuleKindInfo VelocityModule::kKind{"VelocityModule",
                                           0,
                                           1,
                                           0,
                                           {},
                                           nullptr,
                                           "velocity",
                                           "the note's velocity / 127 (0..1), constant over the note",
                                           {},
                                           kOutputNames};

VelocityModule::VelocityModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 0, 0) {}

void VelocityModule::process(int frames) noexcept {
    // With no output buffer attached there is nothing to write.
    if (outputs[0] == nullptr) {
        return;
    }
    controlRate = 0.0f;
    // Without a voice the signal is 0. For example, velocity 127 gives 1 and velocity 64 gives
    // about 0.504.
    const float value = voice != nullptr ? static_cast<float>(voice->velocity) * kReciprocal127 : 0.0f;
    // The start and end values are equal, so the line is flat across the block.
    writeBlockLine(*outputs[0], sampleRate, frames, value, value);
}

} // namespace tonegraph
