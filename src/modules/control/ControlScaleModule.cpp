/*
 * Multiplies a control signal by a factor. setParameter stores parameter 1, turning non-finite
 * values into 0. process passes x x factor to mapControlInput, which applies it to each breakpoint
 * and the end value at the input's rate.
 */
#include "modules/control/ControlScaleModule.h"

#include "modules/control/ControlSignal.h"

namespace tonegraph {

namespace {
// Parameter 1, "factor", spans -10000..10000; values outside are rejected.
constexpr ParameterSpec kScaleParameters[] = {
    {1, "factor", -10000.0f, 10000.0f, false, OutOfRange::Reject, false, "", 1.0f, true,
     "what the input is multiplied by"},
};
constexpr const char* kInputNames[] = {"in"};
constexpr const char* kOutputNames[] = {"out"};
} // namespace

const ModuleKindInfo ControlScaleModule::kKind{
    "ControlScaleModule",
    1,
    1,
    0,
    kScaleParameters,
    nullptr,
    "scale",
    "a control signal times a factor; 0 while the input is unconnected",
    kInputNames,
    kOutputNames};

ControlScaleModule::ControlScaleModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, 0) {}

void ControlScaleModule::setParameter(int index, float value) {
    if (index == 1) {
        // A non-finite factor is stored as 0, so every output point becomes 0.
        factor = finiteSetting(value);
    }
}

void ControlScaleModule::process(int frames) noexcept {
    mapControlInput(*this, frames, [this](float x) { return x * factor; });
}

} // namespace tonegraph
