/*
 * Pans stereo audio with a chosen centre law. setParameter turns the law into a curve shape and a
 * centre scale. process multiplies each channel by its side gain times that scale, ramping the
 * gain across the modulation sub-blocks. start sets jump so a new note begins at its target gain
 * instead of gliding from the last one.
 */
#include "modules/audio/PanModule.h"

namespace tonegraph {

namespace {
// Without a law the centre scale is zero and the module is silent, so a song must set one.
constexpr ParameterSpec kPanParameters[] = {
    {.index = 1,
     .name = "position",
     .minimum = -10.0f,
     .maximum = 10.0f,
     .integer = false,
     .defaultValue = 0.5f,
     .summary = "Where the signal sits: 0 left, 0.5 centre, 1 right; the modulated value is held to 0..1."},
    {.index = 2,
     .name = "centreLaw",
     .minimum = kLowestCentreDb,
     .maximum = kHighestCentreDb,
     .integer = false,
     .outOfRange = OutOfRange::Reject,
     .required = true,
     .hasDefault = false,
     .summary = "Each channel's level at the centre against a hard pan: a value whose whole part (toward "
                "zero) is 0..4 picks 0, -1.5, -3, -4.5 or -6 dB, any other is that level in dB. The "
                "centre leaves the signal unchanged, so a hard pan raises its side by the law (+3 dB at 2)."},
};
constexpr RouteTargetSpec kPanRoutes[] = {
    {1, "position", 1, "", "Moves the signal; 1 is the whole way from left to right."},
};
constexpr const char* const kPanInputs[] = {"in"};
constexpr const char* const kPanOutputs[] = {"out"};
} // namespace

const ModuleKindInfo PanModule::kKind{
    .name = "PanModule",
    .inputCount = 1,
    .outputCount = 1,
    .paramStateCount = 1,
    .parameters = kPanParameters,
    .key = "pan",
    .summary = "Balances a stereo signal between left and right: each channel is scaled along the centre "
               "law's curve; neither is moved into the other.",
    .inputNames = kPanInputs,
    .outputNames = kPanOutputs,
    .routeTargets = kPanRoutes,
};

PanModule::PanModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, 1) {}

void PanModule::setParameter(int index, float value) {
    if (index == 1) {
        // Called before position is overwritten, so it sees both the old and the new value.
        noteParameterChange(0, value, position);
        position = value;
    } else if (index == 2) {
        const CentreLaw decoded = decodeCentreLaw(value);
        law = decoded.law;
        curveShape = curveShapeFor(decoded.centreGain);
        // Example for law 2: centre gain 0.708, curve shape -0.83, scale 1.41. Position 0.5 gives
        // 0.708 x 1.41 = 1, and a hard pan gives 1.41 (+3 dB). The centre gain is a power of ten,
        // so the division is finite.
        centreScale = static_cast<float>(1.0 / decoded.centreGain);
    }
}

void PanModule::start(int key, int velocity) {
    Module::start(key, velocity);
    jump = true;
}

void PanModule::process(int frames) noexcept {
    // Runs before the early returns, so smoothing advances even in blocks that produce silence.
    advanceAllSmoothing(frames);
    SignalBuffer* out = outputs[0];
    if (out == nullptr) {
        return;
    }
    const SignalBuffer* in = inputBuffer(0);
    if (in == nullptr) {
        // jump stays set until a block with input runs.
        out->clear();
        return;
    }
    const ModulationGrid grid = finestModulationGrid(frames);
    for (int c = 0; c < 2; ++c) {
        // The left channel weighs the distance from the right end, the right one the position.
        auto gainAt = [this, c](int t) {
            // The sum can leave 0..1; sideGain limits the weight.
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
    // Cleared only after both channels, so both start their ramps from the target.
    jump = false;
}

} // namespace tonegraph
