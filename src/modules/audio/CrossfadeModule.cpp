/*
 * Describes the crossfade module kind and runs it: each block sums input 0 and input 1 into the
 * stereo output, each scaled by a side gain taken from the position plus its modulation.
 * setParameter keeps the position and turns the centre law into a curve shape, so process only
 * evaluates sideGain. The jump flag is set by start or by an input connecting or disconnecting,
 * and it is cleared at the end of process.
 */
#include "modules/audio/CrossfadeModule.h"

namespace tonegraph {

namespace {
constexpr ParameterSpec kCrossfadeParameters[] = {
    {.index = 1,
     .name = "position",
     .minimum = -10.0f,
     .maximum = 10.0f,
     .integer = false,
     .defaultValue = 0.5f,
     .summary = "The blend: 0 input a only, 0.5 both at the centre law's level, 1 input b only; the "
                "modulated value is held to 0..1."},
    {.index = 2,
     .name = "centreLaw",
     .minimum = kLowestCentreDb,
     .maximum = kHighestCentreDb,
     .integer = false,
     .defaultValue = 2.0f,
     .summary = "Each input's level at the middle: a value whose whole part (toward zero) is 0..4 picks 0, "
                "-1.5, -3, -4.5 or -6 dB, any other is that level in dB. -3 dB suits unrelated inputs, "
                "-6.02 dB is a linear blend (what a numeric song that leaves it unset gets)."},
};
constexpr RouteTargetSpec kCrossfadeRoutes[] = {
    {1, "position", 1, "", "Moves the blend; 1 is the whole way from a to b."},
};
constexpr const char* const kCrossfadeInputs[] = {"a", "b"};
constexpr const char* const kCrossfadeOutputs[] = {"out"};
} // namespace

const ModuleKindInfo CrossfadeModule::kKind{
    .name = "CrossfadeModule",
    .inputCount = 2,
    .outputCount = 1,
    .paramStateCount = 1,
    .parameters = kCrossfadeParameters,
    .key = "crossfade",
    .summary = "Blends two stereo inputs, each weighted along the centre law's curve.",
    .inputNames = kCrossfadeInputs,
    .outputNames = kCrossfadeOutputs,
    .routeTargets = kCrossfadeRoutes,
};

CrossfadeModule::CrossfadeModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 2, 1) {
    releaseInputsFirst = false; // the output sums both inputs, so it cannot take over either buffer
}

void CrossfadeModule::setParameter(int index, float value) {
    if (index == 1) {
        // Called before position is overwritten, so the previous value is still available to
        // record alongside the new one for ParamState 0.
        noteParameterChange(0, value, position);
        position = value;
    } else if (index == 2) {
        // The decoded centre gain is reduced to a curve shape once here, not per sample.
        const CentreLaw decoded = decodeCentreLaw(value);
        law = decoded.law;
        curveShape = curveShapeFor(decoded.centreGain);
    }
}

void CrossfadeModule::start(int key, int velocity) {
    Module::start(key, velocity);
    // The next block then sets both gains directly to their current value instead of ramping from
    // old ones.
    jump = true;
}

void CrossfadeModule::process(int frames) noexcept {
    advanceAllSmoothing(frames);
    SignalBuffer* out = outputs[0];
    if (out == nullptr) {
        return;
    }
    const SignalBuffer* in[2] = {inputBuffer(0), inputBuffer(1)};
    // An input that comes or goes starts both gains afresh rather than ramping from stale values.
    for (int i = 0; i < 2; ++i) {
        const bool isLive = in[i] != nullptr;
        if (isLive != live[i]) {
            jump = true;
            live[i] = isLive;
        }
    }
    // Both inputs are added with +=, so an absent input contributes nothing; with both absent, the
    // output stays silent.
    out->clear();
    const ModulationGrid grid = finestModulationGrid(frames);
    float* left = out->channel[0];
    float* right = out->channel[1];
    for (int i = 0; i < 2; ++i) {
        if (in[i] == nullptr) {
            continue;
        }
        // Input 0 follows 1 - p and input 1 follows p: at position 0.25 with no modulation, input
        // 0 gets sideGain(0.75) and input 1 gets sideGain(0.25).
        auto gainAt = [this, i](int t) {
            const float p = modulationAt(0, t, true) + position;
            return sideGain(i == 0 ? 1.0f - p : p, curveShape);
        };
        if (jump) {
            gains[i].value = gainAt(0);
        }
        const float* sourceLeft = in[i]->channel[0];
        const float* sourceRight = in[i]->channel[1];
        // gains[i] carries the gain from block to block; the lambda adds each scaled sample of
        // both channels.
        rampOverSubBlocks(gains[i], grid, gainAt, [=](int n, float gain) {
            left[n] += sourceLeft[n] * gain;
            right[n] += sourceRight[n] * gain;
        });
    }
    // Cleared only after both inputs have used it in this block.
    jump = false;
}

} // namespace tonegraph
