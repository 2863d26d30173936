#include "modules/audio/GainModule.h"

#include "dsp/Numeric.h"
#include "dsp/Ramp.h"

namespace tonegraph {

namespace {
// Levels are bounded so that gains stay finite and a feedback path cannot blow up to infinity.
constexpr float kLowestLevel = -400.0f; // dB: far below anything audible
constexpr float kHighestLevel = 100.0f; // dB
constexpr ParameterSpec kMixerParameters[] = {
    {.index = 1,
     .name = "level1Db",
     .minimum = kLowestLevel,
     .maximum = kHighestLevel,
     .integer = false,
     .unit = "dB",
     .summary = "Level of input in1."},
    {.index = 2,
     .name = "level2Db",
     .minimum = kLowestLevel,
     .maximum = kHighestLevel,
     .integer = false,
     .unit = "dB",
     .summary = "Level of input in2."},
    {.index = 3,
     .name = "level3Db",
     .minimum = kLowestLevel,
     .maximum = kHighestLevel,
     .integer = false,
     .unit = "dB",
     .summary = "Level of input in3."},
    {.index = 4,
     .name = "level4Db",
     .minimum = kLowestLevel,
     .maximum = kHighestLevel,
     .integer = false,
     .unit = "dB",
     .summary = "Level of input in4."},
};
constexpr RouteTargetSpec kMixerRoutes[] = {
    {1, "level1Db", 1, "dB", "Raises or lowers the level of in1."},
    {2, "level2Db", 2, "dB", "Raises or lowers the level of in2."},
    {3, "level3Db", 3, "dB", "Raises or lowers the level of in3."},
    {4, "level4Db", 4, "dB", "Raises or lowers the level of in4."},
};
constexpr const char* const kMixerInputs[] = {"in1", "in2", "in3", "in4"};

// The one-input kind has one level; its modules still carry four level records (routes to the
// other three are accepted and change nothing).
constexpr ParameterSpec kGainParameters[] = {
    {.index = 1,
     .name = "levelDb",
     .minimum = kLowestLevel,
     .maximum = kHighestLevel,
     .integer = false,
     .unit = "dB",
     .summary = "Level of the input."},
};
constexpr RouteTargetSpec kGainRoutes[] = {
    {1, "levelDb", 1, "dB", "Raises or lowers the level."},
    {2, "unusedLevel2Db", 0, "dB", "No effect: this kind has one input."},
    {3, "unusedLevel3Db", 0, "dB", "No effect: this kind has one input."},
    {4, "unusedLevel4Db", 0, "dB", "No effect: this kind has one input."},
};
constexpr const char* const kGainInputs[] = {"in"};
constexpr const char* const kGainOutputs[] = {"out"};

// Gain for a modulated level in dB. Modulation may push the level past the highest one, where the
// gain would overflow to infinity: it stops there. A NaN level is silent.
float levelGain(float db) noexcept {
    if (db < kHighestLevel) {
        return dbToGain(db);
    }
    return db >= kHighestLevel ? dbToGain(kHighestLevel) : 0.0f;
}
} // namespace

const ModuleKindInfo GainModule::kFourInputs{
    .name = "GainModule (four inputs)",
    .inputCount = 4,
    .outputCount = 1,
    .paramStateCount = 4,
    .parameters = kMixerParameters,
    .key = "mixer",
    .summary = "Sums four inputs, each at its own level in dB.",
    .inputNames = kMixerInputs,
    .outputNames = kGainOutputs,
    .routeTargets = kMixerRoutes,
};
const ModuleKindInfo GainModule::kOneInput{
    .name = "GainModule (one input)",
    .inputCount = 1,
    .outputCount = 1,
    .paramStateCount = 4,
    .parameters = kGainParameters,
    .key = "gain",
    .summary = "Sets the level of one input in dB.",
    .inputNames = kGainInputs,
    .outputNames = kGainOutputs,
    .routeTargets = kGainRoutes,
};

GainModule::GainModule(Voice* voice, Instrument* instrument, int slot, int typeCode, int inputs)
    : Module(voice, instrument, slot, typeCode, 1, inputs, 4), activeInputs(inputs) {
    releaseInputsFirst = false;
}

void GainModule::setParameter(int index, float value) {
    if (index < 1 || index > 4) {
        return;
    }
    // Out-of-range levels take the nearest one in range; NaN is silence.
    float level = value;
    if (!(value >= kLowestLevel)) {
        level = kLowestLevel;
    } else if (value > kHighestLevel) {
        level = kHighestLevel;
    }
    noteParameterChange(index - 1, level, levels[index - 1]);
    levels[index - 1] = level;
}

float GainModule::inputGain(int b, float db) noexcept {
    return gains[b](db, levelGain);
}

void GainModule::process(int frames) noexcept {
    advanceAllSmoothing(frames);
    if (!reachable) {
        return;
    }
    SignalBuffer& out = *outputs[0];
    out.clear();
    for (int b = 0; b < activeInputs; ++b) {
        const SignalBuffer* in = inputBuffer(b);
        if (in == nullptr) {
            continue;
        }
        // The level ramps linearly between the points of its finest modulation source.
        const ModulationGrid grid = finestModulationGrid(b, frames);
        const float level = levels[b];
        for (int c = 0; c < out.channelCount && c < in->channelCount; ++c) {
            const float* source = in->channel[c];
            float* target = out.channel[c];
            float gain = inputGain(b, modulationAt(b, 0, true) + level);
            for (int k = 0; k < grid.points; ++k) {
                const int begin = k * grid.step;
                const float end = inputGain(b, modulationAt(b, begin + grid.step, true) + level);
                const float step = (end - gain) / static_cast<float>(grid.step);
                // The gains of a stretch are those of the running sum gain, gain + step, ...; set
                // out first, they leave a multiply-add per sample that vectorises.
                for (int at = begin; at < begin + grid.step; at += kRampRun) {
                    const int run = begin + grid.step - at < kRampRun ? begin + grid.step - at : kRampRun;
                    float gains[kRampRun];
                    gain = fillRamp(gains, gain, step, run);
                    for (int i = 0; i < run; ++i) {
                        target[at + i] += gains[i] * source[at + i];
                    }
                }
            }
        }
    }
}

} // namespace tonegraph
