#include "modules/audio/GainModule.h"

#include "dsp/Numeric.h"
#include "dsp/Ramp.h"

namespace tonegraph {

namespace {
// Levels are bounded so that gains stay finite and a feedback path cannot blow up to infinity.
constexpr float kLowestLevel = -400.0f; // dB: far below anything audible
constexpr float kHighestLevel = 100.0f; // dB
constexpr ParameterSpec kGainParameters[] = {
    {1, "level 1", kLowestLevel, kHighestLevel, false},
    {2, "level 2", kLowestLevel, kHighestLevel, false},
    {3, "level 3", kLowestLevel, kHighestLevel, false},
    {4, "level 4", kLowestLevel, kHighestLevel, false},
};

// Gain for a modulated level in dB. Modulation may push the level past the highest one, where the
// gain would overflow to infinity: it stops there. A NaN level is silent.
float levelGain(float db) noexcept {
    if (db < kHighestLevel) {
        return dbToGain(db);
    }
    return db >= kHighestLevel ? dbToGain(kHighestLevel) : 0.0f;
}
} // namespace

const ModuleKindInfo GainModule::kFourInputs{"GainModule (four inputs)", 4, 1, 4, kGainParameters};
const ModuleKindInfo GainModule::kOneInput{"GainModule (one input)", 1, 1, 4, kGainParameters};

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
            float gain = levelGain(modulationAt(b, 0, true) + level);
            for (int k = 0; k < grid.points; ++k) {
                const int begin = k * grid.step;
                const float end = levelGain(modulationAt(b, begin + grid.step, true) + level);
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
