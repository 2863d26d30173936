/*
 * Describes and runs a module that copies the left channel of its one input into output 0 and the
 * right channel into output 1, writing silence into the other channel of each output. The kind
 * record declares one input, two outputs and one parameter record that no code reads. process
 * returns without writing when either output is unconnected, and clears both outputs when there is
 * no input buffer.
 */
#include "modules/audio/ChannelSplitModule.h"

namespace tonegraph {

namespace {
// No settable parameters; its one parameter record can carry routes but is never read.
constexpr RouteTargetSpec kSplitRoutes[] = {
    {1, "unused", 0, "", "No effect: the split reads no parameter."},
};
constexpr const char* const kSplitInputs[] = {"in"};
constexpr const char* const kSplitOutputs[] = {"left", "right"};
} // namespace

const ModuleKindInfo ChannelSplitModule::kKind{
    .name = "ChannelSplitModule",
    .inputCount = 1,
    .outputCount = 2,
    .paramStateCount = 1,
    .parameters = {},
    .key = "channelSplit",
    .summary = "Separates the channels of a stereo signal: output left carries the left channel, output "
               "right the right one, each with its other channel silent.",
    .inputNames = kSplitInputs,
    .outputNames = kSplitOutputs,
    .routeTargets = kSplitRoutes,
};

ChannelSplitModule::ChannelSplitModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 2, 1, 1) {
    releaseInputsFirst = false; // two outputs are written from one input
}

void ChannelSplitModule::process(int frames) noexcept {
    SignalBuffer* leftOut = outputs[0];
    SignalBuffer* rightOut = outputs[1];
    // With either output unconnected nothing is written, not even into the output that is
    // connected.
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
    // Each frame writes all four output samples, so neither output keeps anything from an earlier
    // block.
    for (int i = 0; i < frames; ++i) {
        leftOut->channel[0][i] = sourceLeft[i];
        leftOut->channel[1][i] = 0.0f;
        rightOut->channel[0][i] = 0.0f;
        rightOut->channel[1][i] = sourceRight[i];
    }
}

} // namespace tonegraph
