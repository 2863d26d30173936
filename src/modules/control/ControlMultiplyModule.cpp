/*
 * Multiplies two control signals point by point. process lays out output 0 at a resolution set
 * from both inputs, reads each input at the frame of every output breakpoint and stores the
 * product, then multiplies the two end values. kKind describes the kind: its name "multiply", pins
 * a, b and out, and its help text.
 */
#include "modules/control/ControlMultiplyModule.h"

#include "modules/control/ControlSignal.h"

namespace tonegraph {

namespace {
constexpr const char* kInputNames[] = {"a", "b"};
constexpr const char* kOutputNames[] = {"out"};
} // namespace

const ModuleKindInfo ControlMultiplyModule::kKind{
    "ControlMultiplyModule",
    2,
    1,
    0,
    {},
    nullptr,
    "multiply",
    "the product a x b of two control signals (for example an LFO scaled by an envelope); 0 "
    "unless both are connected",
    kInputNames,
    kOutputNames};

ControlMultiplyModule::ControlMultiplyModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 2, 0) {}

void ControlMultiplyModule::process(int frames) noexcept {
    // With no buffer on output 0 there is nothing to write.
    if (outputs[0] == nullptr) {
        return;
    }
    // A product holds frequencies up to the sum of its factors': twice the faster input's rate.
    prepareControlOutput(2, 1, frames);
    const SignalBuffer* a = inputBuffer(0);
    const SignalBuffer* b = inputBuffer(1);
    // If either input is unconnected, it returns after the layout is prepared and writes no
    // products.
    if (a == nullptr || b == nullptr) {
        return;
    }
    SignalBuffer& out = *outputs[0];
    const int step = out.controlStep;
    for (int j = 0; j < out.length; ++j) {
        // Both inputs are read at breakpoint j's frame, so step 4 and j 3 read frame 12. An
        // overflowing product such as 1e20 x 1e20 becomes 0.
        out.channel[0][j] = finiteOrZero(a->sampleAt(j * step) * b->sampleAt(j * step));
    }
    // The end value is the product of the inputs' end values, guarded the same way.
    out.controlEnd = finiteOrZero(a->controlEnd * b->controlEnd);
}

} // namespace tonegraph
