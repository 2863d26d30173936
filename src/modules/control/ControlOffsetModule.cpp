/*
 * Adds a constant to a control signal. setParameter stores parameter 1, turning non-finite values
 * into 0. process passes x + offset to mapControlInput, which applies it to each breakpoint and
 * the end value at the input's rate.
 */
#include "modules/control/ControlOffsetModule.h"

#include "modules/control/ControlSignal.h"

namespace tonegraph {

namespace {
// Parameter 1, "offset", spans -10000..10000; values outside are rejected.
constexpr ParameterSpec kOffsetParameters[] = {
    {1, "offset", -10000.0f, 10000.0f, false, OutOfRange::Reject, false, "", 0.0f, true,
     "what is added to the input"},
};
constexpr const char* kInputNames[] = {"in"};
constexpr const char* kOutputNames[] = {"out"};
} // namespace

const ModuleKindInfo ControlOffsetModule::kKind{
    "ControlOffsetModule",
    1,
    1,
    0,
    kOffsetParameters,
    nullptr,
    "offset",
    "a control signal plus a constant; 0 (not the offset) while the input is unconnected",
    kInputNames,
    kOutputNames};

ControlOffsetModule::ControlOffsetModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, 0) {}

void ControlOffsetModule::setParameter(int index, float value) {
    if (index == 1) {
        // Other indices are ignored. A NaN or infinite offset is stored as 0, so the input passes
        // through unchanged.
        offset = finiteSetting(value);
    }
}

void ControlOffsetModule::process(int frames) noexcept {
    // The lambda reads offset at each point, so the value current when the block runs applies to
    // all of that block's points.
    mapControlInput(*this, frames, [this](float x) { return x + offset; });
}

} // namespace tonegraph
