#include "modules/audio/RingModulatorModule.h"

#include "modules/audio/EffectSupport.h"

#include <cmath>

namespace tonegraph {

namespace {

constexpr int kDefaultFrames = 256;

enum RingParam : int { kProductLevel = 0, kLevelA = 1, kLevelB = 2, kRingParamCount = 3 };

// The dithered silence of the inputs (about 1e-20) and everything made from it must stay a
// normal number: a denormal costs some hundred cycles per operation. Gains are at least 10^-10
// (levelToGain), and product factors below 2^-46 (1.4e-14, -277 dB) count as zero: the smallest
// product kept is 2^-92, which even at the quietest gain stays above 2^-126.
constexpr float kSmallestFactor = 1.42108547e-14f; // 2^-46

// The inputs' own levels default to off: left out, a song hears the product alone.
constexpr ParameterSpec kRingParameters[] = {
    {.index = 1,
     .name = "productDb",
     .minimum = kLowestEffectLevelDb,
     .maximum = kMaxEffectLevelDb,
     .integer = false,
     .unit = "dB",
     .summary = "Level of the product a x b; below -200 dB acts as -200 dB."},
    {.index = 2,
     .name = "aDb",
     .minimum = kLowestEffectLevelDb,
     .maximum = kMaxEffectLevelDb,
     .integer = false,
     .unit = "dB",
     .defaultValue = kLowestEffectLevelDb,
     .summary = "Level at which input a itself joins the product (default off); below -200 dB acts as "
                "-200 dB."},
    {.index = 3,
     .name = "bDb",
     .minimum = kLowestEffectLevelDb,
     .maximum = kMaxEffectLevelDb,
     .integer = false,
     .unit = "dB",
     .defaultValue = kLowestEffectLevelDb,
     .summary = "Level at which input b itself joins the product (default off); below -200 dB acts as "
                "-200 dB."},
};

// Route targets 1..3 move the records of RingParam.
constexpr RouteTargetSpec kRingRoutes[] = {
    {1, "productDb", 1, "dB", "Raises or lowers the product's level."},
    {2, "aDb", 2, "dB", "Raises or lowers input a's own level."},
    {3, "bDb", 3, "dB", "Raises or lowers input b's own level."},
};

constexpr const char* const kRingInputs[] = {"a", "b"};
constexpr const char* const kRingOutputs[] = {"out"};

inline float audible(float x) noexcept {
    return std::fabs(x) < kSmallestFactor ? 0.0f : x;
}

// out[m] += in[m] x gain, the gain stepping once per sample from `from`; returns the gain after
// the run.
float addScaled(float* out, const float* in, int count, float from, float step) noexcept {
    float gain = from;
    for (int m = 0; m < count; ++m) {
        out[m] += in[m] * gain;
        gain += step;
    }
    return gain;
}

} // namespace

const ModuleKindInfo RingModulatorModule::kKind{
    .name = "RingModulatorModule",
    .inputCount = 2,
    .outputCount = 1,
    .paramStateCount = kRingParamCount,
    .parameters = kRingParameters,
    .key = "ringModulator",
    .summary = "Multiplies two stereo inputs (sum and difference frequencies) and mixes the product with "
               "both inputs, each at its own level; changes act at once.",
    .inputNames = kRingInputs,
    .outputNames = kRingOutputs,
    .routeTargets = kRingRoutes,
};

RingModulatorModule::RingModulatorModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 2, kRingParamCount), upA(2, 2 * kDefaultFrames),
      upB(2, 2 * kDefaultFrames), product(2, 2 * kDefaultFrames), mix(2, 2 * kDefaultFrames),
      capacity(kDefaultFrames) {
    for (HalfbandFilter* filter : {&halfbandA, &halfbandB, &halfbandOut}) {
        filter->reset();
        filter->design();
    }
}

void RingModulatorModule::setParameter(int index, float value) {
    switch (index) {
    case 1:
        productLevel = value;
        break;
    case 2:
        levelA = value;
        break;
    case 3:
        levelB = value;
        break;
    default:
        break;
    }
}

void RingModulatorModule::start(int key, int velocity) {
    Module::start(key, velocity);
    jump = true;
}

void RingModulatorModule::setBlockSize(int frames) {
    Module::setBlockSize(frames);
    if (frames > capacity) {
        for (SignalBuffer* buffer : {&upA, &upB, &product, &mix}) {
            buffer->allocateChannels(2, 2 * frames);
        }
        capacity = frames;
    }
}

float RingModulatorModule::gainAt(int source, int t) const noexcept {
    switch (source) {
    case 0:
        return levelToGain(modulationAt(kLevelA, t, true) + levelA);
    case 1:
        return levelToGain(modulationAt(kLevelB, t, true) + levelB);
    default:
        return levelToGain(modulationAt(kProductLevel, t, true) + productLevel);
    }
}

void RingModulatorModule::process(int frames) noexcept {
    SignalBuffer& out = *outputs[0];
    SignalBuffer* inputs2x[2] = {&upA, &upB};
    HalfbandFilter* upsamplers[2] = {&halfbandA, &halfbandB};
    SignalBuffer* in[2];
    for (int i = 0; i < 2; ++i) {
        in[i] = inputBuffer(i);
        if (in[i] != nullptr && in[i]->channelCount < 2) {
            in[i] = nullptr; // every signal here is stereo; a mono buffer would leave a channel stale
        }
        const bool now = in[i] != nullptr;
        if (now != live[i]) {
            // A connected or disconnected input starts its upsampler from silence.
            jump = true;
            live[i] = now;
            upsamplers[i]->reset();
        }
    }
    live[2] = live[0] && live[1];
    if (frames <= 0 || frames > capacity || out.channelCount < 2) {
        out.clear();
        jump = false;
        return;
    }

    const int frames2x = 2 * frames;
    for (int i = 0; i < 2; ++i) {
        if (live[i]) {
            upsamplers[i]->upsample(*inputs2x[i], *in[i], frames);
        } else {
            inputs2x[i]->clear();
        }
    }
    if (live[2]) {
        for (int c = 0; c < 2; ++c) {
            const float* a = upA.channel[c];
            const float* b = upB.channel[c];
            float* p = product.channel[c];
            for (int m = 0; m < frames2x; ++m) {
                p[m] = audible(b[m]) * audible(a[m]);
            }
        }
    } else {
        product.clear();
    }

    const ModulationGrid grid = subBlockGrid(*this, frames);
    mix.clear();
    const SignalBuffer* sources[3] = {&upA, &upB, &product};
    const int run = 2 * grid.step;
    for (int j = 0; j < 3; ++j) {
        if (!live[j]) {
            continue;
        }
        GainRamp& ramp = gains[j];
        if (jump) {
            ramp.value = gainAt(j, 0);
        }
        for (int k = 0; k < grid.points; ++k) {
            ramp.step = (gainAt(j, (k + 1) * grid.step) - ramp.value) / static_cast<float>(run);
            // Both channels ramp alike from the same start.
            const int begin = k * run;
            addScaled(mix.channel[0] + begin, sources[j]->channel[0] + begin, run, ramp.value, ramp.step);
            ramp.value =
                addScaled(mix.channel[1] + begin, sources[j]->channel[1] + begin, run, ramp.value, ramp.step);
        }
    }

    if (!live[0] && !live[1]) {
        out.clear();
    } else {
        halfbandOut.downsample(out, mix, frames);
    }
    jump = false;
}

} // namespace tonegraph
