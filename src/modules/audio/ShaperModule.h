// Distortion: raises a stereo signal by a drive gain, bends it through one of three saturation
// curves (hyperbolic tangent, a rational soft clip with adjustable knee, a hard clip) and sets the
// output level. The curve runs at four times the sample rate between two half-band upsamplers and
// two downsamplers, so the harmonics it creates do not fold back into the audible band.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/audio/HalfbandFilter.h"

namespace tonegraph {

// The hyperbolic tangent of curve 0, about three times faster than std::tanh: an odd Taylor
// polynomial below |x| = 1/4 and 1 - 2 / (e^(2|x|) + 1) above, with e^y from a range-reduced
// polynomial. Error against the exact value below 2e-7, and below 1e-6 of the value; +-1 from
// |x| = 20 on (and for NaN).
float shaperTanh(float x) noexcept;

// Curve `curve` (0 tanh, 1 soft clip with knee, 2 hard clip) over a block of one or two channels
// (right may be null), four samples at a time: x = curve(x drive, knee) level for every sample x,
// with drive, level and knee each advanced by their step after every sample (left at the values
// after the block); both channels follow the same ramps. Gives exactly the values of the
// one-sample-at-a-time loop.
void shaperCurveRun(int curve, float* left, float* right, int count, float& drive, float& level, float& knee,
                    float driveStep, float levelStep, float kneeStep) noexcept;

// Curve 0 over a block, four samples at a time: samples[i] = shaperTanh(samples[i] drive) level,
// with drive, level and knee each advanced by their step after every sample (left at the values
// after the block). Gives exactly the values of the one-sample-at-a-time loop.
void shaperTanhRun(float* samples, int count, float& drive, float& level, float& knee, float driveStep,
                   float levelStep, float kneeStep) noexcept;

class ShaperModule : public Module {
public:
    static constexpr int kCurveCount = 3;

    ShaperModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1: curve, 0 tanh, 1 rational soft clip, 2 hard clip (other values act as the nearest of
    // these). 2: drive, -100 .. 100 dB. 3: output level, -400 .. 100 dB, below -200 dB acting as
    // -200 dB (modulated values are held in both ranges too). 4: hardness of curve 1, -1 (linear)
    // .. 1 (almost a hard clip).
    void setParameter(int index, float value) override;
    // The next block starts exactly on the parameter values; the filter states stay.
    void start(int key, int velocity) override;
    void setBlockSize(int frames) override;
    bool isActive(bool mark) override { return isActiveThroughInput(mark); }

    static const ModuleKindInfo kKind;

private:
    // The three curve values, at the fourfold rate.
    struct Ramp {
        float drive = 0.0f;
        float level = 0.0f;
        float knee = 0.0f;
    };

    // Computes drive, level and knee at base-rate sample t: directly (direct), or as steps over a
    // run of `run` fourfold-rate samples that ends at t.
    void evaluate(int t, int run, bool direct) noexcept;
    // Shapes count samples of both channels of buffer4x from offset on, in place, from the ramp
    // start; returns the ramp's end.
    Ramp shape(int offset, int count, Ramp from) const noexcept;

    int curve = 0;
    float drive = 0.0f;       // dB
    float outputLevel = 0.0f; // dB
    float hardness = 0.0f;    // 0..1
    bool inputLive = false;
    Ramp current;
    Ramp step;
    bool jump = true;
    SignalBuffer buffer2x;
    SignalBuffer buffer4x;
    HalfbandFilter up1;
    HalfbandFilter up2;
    HalfbandFilter down1;
    HalfbandFilter down2;
    int capacity = 0; // base-rate frames the buffers can take
};

} // namespace tonegraph
