#include "modules/audio/ShaperModule.h"

#include "modules/audio/EffectSupport.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include <emmintrin.h>

namespace tonegraph {

namespace {

constexpr int kOversampling = 4;
constexpr int kDefaultFrames = 256;

enum ShaperParam : int { kDrive = 0, kLevel = 1, kHardness = 2, kShaperParamCount = 3 };

// The hardness h (0.5 .. 0.999) sets the knee k = 1 - 1/h of curve 1: from -1, where the curve is
// the identity, to -0.001, where it is almost a hard clip.
constexpr float kSoftestHardness = 0.5f;
constexpr float kHardestHardness = 0.999f;

// The dither the upsampler adds (about 1e-20) passes the curve at about drive x level; with the
// drive held at -100 dB or more and the level at -200 dB or more (levelToGain) it stays a normal
// number for the downsamplers' recursions.
constexpr float kQuietestDriveDb = -100.0f;

constexpr const char* const kCurveNames[] = {"tanh", "softClip", "hardClip"};

constexpr ParameterSpec kShaperParameters[] = {
    {.index = 1,
     .name = "curve",
     .minimum = 0.0f,
     .maximum = 2.0f,
     .integer = true,
     .summary = "The saturation: tanh a smooth bend, softClip a rational curve whose knee hardness sets, "
                "hardClip a flat cut at +-1.",
     .choices = kCurveNames},
    {.index = 2,
     .name = "driveDb",
     .minimum = kQuietestDriveDb,
     .maximum = kMaxEffectLevelDb,
     .integer = false,
     .unit = "dB",
     .summary = "Gain before the curve: the higher, the harder the signal is pushed into it."},
    {.index = 3,
     .name = "levelDb",
     .minimum = kLowestEffectLevelDb,
     .maximum = kMaxEffectLevelDb,
     .integer = false,
     .unit = "dB",
     .summary = "Gain after the curve; below -200 dB acts as -200 dB."},
    {.index = 4,
     .name = "hardness",
     .minimum = -1.0f,
     .maximum = 1.0f,
     .integer = false,
     .summary = "softClip only: 0 (and below) leaves the curve straight, no saturation at all; towards 1 "
                "it nears a hard clip."},
};

// Route targets 1..3 move the records of ShaperParam.
constexpr RouteTargetSpec kShaperRoutes[] = {
    {1, "driveDb", 2, "dB", "Pushes the signal harder or softer into the curve."},
    {2, "levelDb", 3, "dB", "Raises or lowers the output level."},
    {3, "hardness", 4, "", "Hardens or softens the softClip knee; the sum is held to 0..0.998."},
};

constexpr const char* const kShaperInputs[] = {"in"};
constexpr const char* const kShaperOutputs[] = {"out"};

// Curve 1: x / (x + k (x - 1)) for x >= 0, mirrored for x < 0. With k in [-1, -0.001] both
// denominators are at least -k > 0.
inline float softClip(float x, float k) noexcept {
    return x >= 0.0f ? x / (x + k * (x - 1.0f)) : x / (k * (-x - 1.0f) - x);
}

inline float hardClip(float x) noexcept {
    return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
}

// The lanes of mask from a and the others from b.
inline __m128 select(__m128 mask, __m128 a, __m128 b) noexcept {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// shaperTanh on four values at once, every lane doing the scalar function's operations in the
// same order. Only the branches that some lane takes are computed, and each lane's own is
// selected: a signal mostly keeps four neighbouring samples on one side of 1/4, so most groups
// need the series or the exponential alone.
inline __m128 shaperTanh4(__m128 x) noexcept {
    const __m128 signBit = _mm_set1_ps(-0.0f);
    const __m128 a = _mm_andnot_ps(signBit, x);
    const __m128 small = _mm_cmplt_ps(a, _mm_set1_ps(0.25f));
    const int smallLanes = _mm_movemask_ps(small);

    __m128 series = _mm_setzero_ps();
    if (smallLanes != 0) {
        const __m128 x2 = _mm_mul_ps(x, x);
        series = _mm_add_ps(_mm_set1_ps(-17.0f / 315.0f), _mm_mul_ps(x2, _mm_set1_ps(62.0f / 2835.0f)));
        series = _mm_add_ps(_mm_set1_ps(2.0f / 15.0f), _mm_mul_ps(x2, series));
        series = _mm_add_ps(_mm_set1_ps(-1.0f / 3.0f), _mm_mul_ps(x2, series));
        series = _mm_mul_ps(x, _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(x2, series)));
        if (smallLanes == 0xF) {
            return series;
        }
    }

    constexpr float kLog2E = 1.44269504f;
    constexpr float kLn2 = 0.693147181f;
    const __m128 sign = _mm_and_ps(x, signBit);
    const __m128 t = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(2.0f), a), _mm_set1_ps(kLog2E));
    const __m128i n = _mm_cvttps_epi32(_mm_add_ps(t, _mm_set1_ps(0.5f)));
    const __m128 r = _mm_mul_ps(_mm_sub_ps(t, _mm_cvtepi32_ps(n)), _mm_set1_ps(kLn2));
    __m128 p = _mm_add_ps(_mm_set1_ps(1.0f / 720.0f), _mm_mul_ps(r, _mm_set1_ps(1.0f / 5040.0f)));
    p = _mm_add_ps(_mm_set1_ps(1.0f / 120.0f), _mm_mul_ps(r, p));
    p = _mm_add_ps(_mm_set1_ps(1.0f / 24.0f), _mm_mul_ps(r, p));
    p = _mm_add_ps(_mm_set1_ps(1.0f / 6.0f), _mm_mul_ps(r, p));
    p = _mm_add_ps(_mm_set1_ps(0.5f), _mm_mul_ps(r, p));
    p = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(r, p));
    p = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(r, p));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
    const __m128 e = _mm_mul_ps(p, scale);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 magnitude = _mm_sub_ps(one, _mm_div_ps(_mm_set1_ps(2.0f), _mm_add_ps(e, one)));
    const __m128 exponential = _mm_or_ps(_mm_andnot_ps(signBit, magnitude), sign);
    const __m128 saturated = _mm_or_ps(one, sign);

    // NaN compares false on both tests and saturates, as in the scalar function.
    const __m128 inRange = _mm_cmplt_ps(a, _mm_set1_ps(20.0f));
    const __m128 large = select(inRange, exponential, saturated);
    return smallLanes == 0 ? large : select(small, series, large);
}

// Curve 1 on four values, each lane taking softClip's branch for its sign; as in shaperTanh4, a
// branch no lane takes is skipped.
inline __m128 softClip4(__m128 x, __m128 k) noexcept {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 isPositive = _mm_cmpge_ps(x, _mm_setzero_ps());
    const int positiveLanes = _mm_movemask_ps(isPositive);
    __m128 positive = _mm_setzero_ps();
    if (positiveLanes != 0) {
        positive = _mm_div_ps(x, _mm_add_ps(x, _mm_mul_ps(k, _mm_sub_ps(x, one))));
        if (positiveLanes == 0xF) {
            return positive;
        }
    }
    const __m128 negated = _mm_xor_ps(x, _mm_set1_ps(-0.0f));
    const __m128 negative = _mm_div_ps(x, _mm_sub_ps(_mm_mul_ps(k, _mm_sub_ps(negated, one)), x));
    return positiveLanes == 0 ? negative : select(isPositive, positive, negative);
}

// Curve 2 on four values. max(-1, x) is x < -1 ? -1 : x and min(1, y) is y > 1 ? 1 : y, both
// keeping x where the comparison fails (NaN) as hardClip does.
inline __m128 hardClip4(__m128 x) noexcept {
    return _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_set1_ps(-1.0f), x));
}

template <int kCurve> inline float curveAt(float x, float k) noexcept {
    if constexpr (kCurve == 0) {
        return shaperTanh(x);
    } else if constexpr (kCurve == 1) {
        return softClip(x, k);
    } else {
        return hardClip(x);
    }
}

template <int kCurve> inline __m128 curveAt4(__m128 x, __m128 k) noexcept {
    if constexpr (kCurve == 0) {
        return shaperTanh4(x);
    } else if constexpr (kCurve == 1) {
        return softClip4(x, k);
    } else {
        return hardClip4(x);
    }
}

// Whether a ramp stays on its value: a zero step that leaves the value's bits as they are (it
// would not on -0, which + 0 turns into +0).
inline bool holds(float value, float step) noexcept {
    return step == 0.0f && std::bit_cast<std::uint32_t>(value + step) == std::bit_cast<std::uint32_t>(value);
}

inline bool sameBits(__m128 a, __m128 b) noexcept {
    return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b))) == 0xFFFF;
}

// Four samples from position i of each channel through curve kCurve, with the drive, level and
// knee of each of the four.
template <int kCurve, int kChannels>
inline void shapeFour(float* const* samples, int i, __m128 gain, __m128 level, __m128 knee) noexcept {
    const __m128 left = _mm_loadu_ps(samples[0] + i);
    const __m128 shapedLeft = _mm_mul_ps(curveAt4<kCurve>(_mm_mul_ps(left, gain), knee), level);
    _mm_storeu_ps(samples[0] + i, shapedLeft);
    if constexpr (kChannels == 2) {
        // A mono source often reaches both channels with the same bits; the curve then runs
        // once (the hard clip costs less than the test).
        const __m128 right = _mm_loadu_ps(samples[1] + i);
        if (kCurve != 2 && sameBits(left, right)) {
            _mm_storeu_ps(samples[1] + i, shapedLeft);
        } else {
            _mm_storeu_ps(samples[1] + i, _mm_mul_ps(curveAt4<kCurve>(_mm_mul_ps(right, gain), knee), level));
        }
    }
}

// Curve kCurve over count samples of each of kChannels channels (1 or 2), in place: sample =
// curve(sample drive, knee) level, with drive, level and knee advanced by their steps after every
// sample (left at the values after the run). The channels share the ramps, which are stepped
// once, and take four samples at a time; every value is that of the one-sample loop.
template <int kCurve, int kChannels>
void shapeChannels(float* const* channels, int count, float& drive, float& level, float& knee,
                   float driveStep, float levelStep, float kneeStep) noexcept {
    float* samples[kChannels];
    for (int c = 0; c < kChannels; ++c) {
        samples[c] = channels[c];
    }
    float g = drive;
    float l = level;
    float k = knee;
    int i = 0;
    if (holds(g, driveStep) && holds(l, levelStep) && holds(k, kneeStep)) {
        // Parameters at rest (the usual case): every sample takes the same values.
        const __m128 gain4 = _mm_set1_ps(g);
        const __m128 level4 = _mm_set1_ps(l);
        const __m128 knee4 = _mm_set1_ps(k);
        for (; i + 4 <= count; i += 4) {
            shapeFour<kCurve, kChannels>(samples, i, gain4, level4, knee4);
        }
    } else {
        for (; i + 4 <= count; i += 4) {
            // The ramp values of the four samples, each the previous plus its step as in the
            // plain loop (a value can not be computed out of order: the rounding would differ).
            float gains[4];
            float levels[4];
            float knees[4];
            for (int j = 0; j < 4; ++j) {
                gains[j] = g;
                levels[j] = l;
                knees[j] = k;
                g += driveStep;
                l += levelStep;
                k += kneeStep;
            }
            shapeFour<kCurve, kChannels>(samples, i, _mm_setr_ps(gains[0], gains[1], gains[2], gains[3]),
                                         _mm_setr_ps(levels[0], levels[1], levels[2], levels[3]),
                                         _mm_setr_ps(knees[0], knees[1], knees[2], knees[3]));
        }
    }
    for (; i < count; ++i) {
        for (int c = 0; c < kChannels; ++c) {
            samples[c][i] = curveAt<kCurve>(samples[c][i] * g, k) * l;
        }
        g += driveStep;
        l += levelStep;
        k += kneeStep;
    }
    drive = g;
    level = l;
    knee = k;
}

} // namespace

float shaperTanh(float x) noexcept {
    const float a = std::fabs(x);
    if (a < 0.25f) {
        // x - x^3/3 + 2x^5/15 - 17x^7/315 + 62x^9/2835; the next term is below 3e-9 here, and the
        // subtraction below would lose relative precision.
        const float x2 = x * x;
        return x * (1.0f + x2 * (-1.0f / 3.0f +
                                 x2 * (2.0f / 15.0f + x2 * (-17.0f / 315.0f + x2 * (62.0f / 2835.0f)))));
    }
    if (!(a < 20.0f)) {
        return std::copysign(1.0f, x); // tanh(20) is 1 in single precision
    }
    // e^(2a) = 2^t with t = 2a log2(e) = n + f, n a whole number, |f| <= 1/2: 2^f = e^(f ln 2) by
    // its Taylor series to the 7th power (remainder below 6e-9), 2^n from the exponent bits.
    constexpr float kLog2E = 1.44269504f;
    constexpr float kLn2 = 0.693147181f;
    const float t = 2.0f * a * kLog2E;
    const int n = static_cast<int>(t + 0.5f); // t >= 0: truncation rounds to the nearest
    const float r = (t - static_cast<float>(n)) * kLn2;
    const float p =
        1.0f +
        r * (1.0f + r * (0.5f + r * (1.0f / 6.0f +
                                     r * (1.0f / 24.0f + r * (1.0f / 120.0f +
                                                              r * (1.0f / 720.0f + r * (1.0f / 5040.0f)))))));
    const float e = p * std::bit_cast<float>(static_cast<std::uint32_t>(n + 127) << 23);
    return std::copysign(1.0f - 2.0f / (e + 1.0f), x);
}

void shaperCurveRun(int curve, float* left, float* right, int count, float& drive, float& level, float& knee,
                    float driveStep, float levelStep, float kneeStep) noexcept {
    // One loop per curve and channel count, chosen once per block rather than per sample.
    float* channels[2] = {left, right};
    const bool stereo = right != nullptr;
    switch (curve) {
    case 0:
        (stereo ? shapeChannels<0, 2> : shapeChannels<0, 1>)(channels, count, drive, level, knee, driveStep,
                                                             levelStep, kneeStep);
        break;
    case 1:
        (stereo ? shapeChannels<1, 2> : shapeChannels<1, 1>)(channels, count, drive, level, knee, driveStep,
                                                             levelStep, kneeStep);
        break;
    default:
        (stereo ? shapeChannels<2, 2> : shapeChannels<2, 1>)(channels, count, drive, level, knee, driveStep,
                                                             levelStep, kneeStep);
        break;
    }
}

void shaperTanhRun(float* samples, int count, float& drive, float& level, float& knee, float driveStep,
                   float levelStep, float kneeStep) noexcept {
    shapeChannels<0, 1>(&samples, count, drive, level, knee, driveStep, levelStep, kneeStep);
}

const ModuleKindInfo ShaperModule::kKind{
    .name = "ShaperModule",
    .inputCount = 1,
    .outputCount = 1,
    .paramStateCount = kShaperParamCount,
    .parameters = kShaperParameters,
    .key = "shaper",
    .summary = "Distortion: a drive gain, one of three saturation curves (run at four times the sample "
               "rate) and an output level.",
    .inputNames = kShaperInputs,
    .outputNames = kShaperOutputs,
    .routeTargets = kShaperRoutes,
};

ShaperModule::ShaperModule(Voice* voice, Instrument* instrument, int slot, int typeCode)
    : Module(voice, instrument, slot, typeCode, 1, 1, kShaperParamCount), buffer2x(2, 2 * kDefaultFrames),
      buffer4x(2, kOversampling * kDefaultFrames), capacity(kDefaultFrames) {
    for (HalfbandFilter* filter : {&up1, &up2, &down1, &down2}) {
        filter->reset();
        filter->design();
    }
}

void ShaperModule::setParameter(int index, float value) {
    switch (index) {
    case 1:
        curve = settingIndex(value, 0, kCurveCount - 1);
        jump = true;
        break;
    case 2:
        noteParameterChange(kDrive, value, drive);
        drive = value;
        break;
    case 3:
        noteParameterChange(kLevel, value, outputLevel);
        outputLevel = value;
        break;
    case 4: {
        const float stored = (value + 1.0f) * 0.5f;
        noteParameterChange(kHardness, stored, hardness);
        hardness = stored;
        break;
    }
    default:
        break;
    }
}

void ShaperModule::start(int key, int velocity) {
    Module::start(key, velocity);
    jump = true;
}

void ShaperModule::setBlockSize(int frames) {
    Module::setBlockSize(frames);
    if (frames > capacity) {
        buffer2x.allocateChannels(2, 2 * frames);
        buffer4x.allocateChannels(2, kOversampling * frames);
        capacity = frames;
    }
}

void ShaperModule::evaluate(int t, int run, bool direct) noexcept {
    Ramp target;
    target.drive = levelToGain(modulationAt(kDrive, t, true) + drive, kQuietestDriveDb);
    target.level = levelToGain(modulationAt(kLevel, t, true) + outputLevel);
    const float h =
        limitTo(0.5f * modulationAt(kHardness, t, true) + hardness, kSoftestHardness, kHardestHardness);
    target.knee = 1.0f - 1.0f / h;
    if (direct) {
        current = target;
        return;
    }
    const float r = static_cast<float>(run);
    step.drive = (target.drive - current.drive) / r;
    step.level = (target.level - current.level) / r;
    step.knee = (target.knee - current.knee) / r;
}

ShaperModule::Ramp ShaperModule::shape(int offset, int count, Ramp from) const noexcept {
    shaperCurveRun(curve, buffer4x.channel[0] + offset, buffer4x.channel[1] + offset, count, from.drive,
                   from.level, from.knee, step.drive, step.level, step.knee);
    return from;
}

void ShaperModule::process(int frames) noexcept {
    advanceAllSmoothing(frames);
    SignalBuffer& out = *outputs[0];
    SignalBuffer* in = inputBuffer(0);
    const bool live = in != nullptr;
    if (live != inputLive) {
        jump = true;
        inputLive = live;
    }
    if (!live || frames <= 0 || frames > capacity || in->channelCount < 2 || out.channelCount < 2) {
        out.clear();
        jump = false;
        return;
    }
    const ModulationGrid grid = subBlockGrid(*this, frames);
    HalfbandFilter::upsampleTwice(up1, up2, buffer4x, buffer2x, *in, frames);
    if (jump) {
        evaluate(0, kOversampling * grid.step, true);
    }
    const int run = kOversampling * grid.step;
    for (int k = 0; k < grid.points; ++k) {
        evaluate((k + 1) * grid.step, run, false);
        current = shape(k * run, run, current);
    }
    HalfbandFilter::downsampleTwice(down1, down2, out, buffer2x, buffer4x, frames);
    jump = false;
}

} // namespace tonegraph
