#include "modules/audio/ChannelSplitModule.h"

namespace tonegraph {

// No settable parameters; its one parameter record can carry routes but is never read.
const ModuleKindInfo ChannelSplitModule::kKind{"ChannelSplitModule", 1, 2, 1, {}};

ChannelSplitModule::ChannelSplitModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 2, 1, 1) {
    releaseInputsFirst = false; // two outputs are written from one input
}

void ChannelSplitModule::process(int frames) noexcept {
    SignalBuffer* leftOut = outputs[0];
    SignalBuffer* rightOut = outputs[1];
    if (leftOut == nullptr || rightOut == nullptr) {
        return;
    }
    const SignalBuffer* in = inputBuffer(0);
    if (in == nullptr) {
        leftOut->clear();
        rightOut->clear();
        return;
    }
    const float* sourceLeft = in->channel[0];
    const float* sourceRight = in->channel[1];
    for (int i = 0; i < frames; ++i) {
        leftOut->channel[0][i] = sourceLeft[i];
        leftOut->channel[1][i] = 0.0f;
        rightOut->channel[0][i] = 0.0f;
        rightOut->channel[1][i] = sourceRight[i];
    }
}

} // namespace tonegraph
