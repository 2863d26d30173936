#include "modules/control/ControlScaleModule.h"

#include "modules/control/ControlSignal.h"

namespace tonegraph {

namespace {
constexpr ParameterSpec kScaleParameters[] = {
    {1, "factor", -10000.0f, 10000.0f, false},
};
} // namespace

const ModuleKindInfo ControlScaleModule::kKind{"ControlScaleModule", 1, 1, 0, kScaleParameters};

ControlScaleModule::ControlScaleModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, 0) {}

void ControlScaleModule::setParameter(int index, float value) {
    if (index == 1) {
        factor = finiteSetting(value);
    }
}

void ControlScaleModule::process(int frames) noexcept {
    mapControlInput(*this, frames, [this](float x) { return x * factor; });
}

} // namespace tonegraph
