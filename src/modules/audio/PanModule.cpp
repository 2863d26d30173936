#include "modules/audio/PanModule.h"

namespace tonegraph {

namespace {
// Without a law the centre scale is zero and the module is silent, so a song must set one.
constexpr ParameterSpec kPanParameters[] = {
    {1, "position", -10.0f, 10.0f, false},
    {2, "centre law", kLowestCentreDb, kHighestCentreDb, false, OutOfRange::Reject, true},
};
} // namespace

const ModuleKindInfo PanModule::kKind{"PanModule", 1, 1, 1, kPanParameters};

PanModule::PanModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, 1) {}

void PanModule::setParameter(int index, float value) {
    if (index == 1) {
        noteParameterChange(0, value, position);
        position = value;
    } else if (index == 2) {
        const CentreLaw decoded = decodeCentreLaw(value);
        law = decoded.law;
        curveShape = curveShapeFor(decoded.centreGain);
        centreScale = static_cast<float>(1.0 / decoded.centreGain);
    }
}

void PanModule::start(int key, int velocity) {
    Module::start(key, velocity);
    jump = true;
}

void PanModule::process(int frames) noexcept {
    advanceAllSmoothing(frames);
    SignalBuffer* out = outputs[0];
    if (out == nullptr) {
        return;
    }
    const SignalBuffer* in = inputBuffer(0);
    if (in == nullptr) {
        out->clear();
        return;
    }
    const ModulationGrid grid = finestModulationGrid(frames);
    for (int c = 0; c < 2; ++c) {
        // The left channel weighs the distance from the right end, the right one the position.
        auto gainAt = [this, c](int t) {
            const float p = modulationAt(0, t, true) + position;
            return sideGain(c == 0 ? 1.0f - p : p, curveShape) * centreScale;
        };
        if (jump) {
            gains[c].value = gainAt(0);
        }
        const float* source = in->channel[c];
        float* target = out->channel[c];
        rampOverSubBlocks(gains[c], grid, gainAt,
                          [source, target](int i, float gain) { target[i] = gain * source[i]; });
    }
    jump = false;
}

} // namespace tonegraph
