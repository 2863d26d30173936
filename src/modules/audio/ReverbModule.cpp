#include "modules/audio/ReverbModule.h"
#include "modules/audio/EffectSupport.h"

#include "dsp/Maths.h"
#include "dsp/Numeric.h"

#include <cmath>
#include <limits>

#include <emmintrin.h>

namespace tonegraph {

namespace {

constexpr const char* const kLengthSets[] = {"even", "paired"};
// Named after the sign patterns of kMatrixSigns: a Householder reflection with the +1/2 of each
// row moved to another column (shifted, swapped, cycled), rows of two taps, Hadamard matrices,
// and the identity.
constexpr const char* const kMatrixNames[] = {
    "householder",
    "householderShift1",
    "householderShift2",
    "householderShift3",
    "householderSwapPairs",
    "householderSwapMiddle",
    "householderCycle",
    "householderCycleNegated",
    "sparse1",
    "sparse2",
    "sparse3",
    "sparse4",
    "hadamard1",
    "hadamard2",
    "hadamard3",
    "hadamard4",
    "identity",
    "negatedIdentity",
};

// A decay of -0.01 dB per second or slower leaves a loop gain of 1 or more (the tail would never
// die); the slowest accepted, -0.1 dB per second, still falls 60 dB in ten minutes. A size of 700 m
// keeps the longest line (2.72 x 700 m / 330 m/s = 5.8 s) inside lines of at least six seconds.
constexpr ParameterSpec kReverbParameters[] = {
    {.index = 1,
     .name = "lengthSet",
     .minimum = 0.0f,
     .maximum = 1.0f,
     .integer = true,
     .summary = "The lines' lengths against the shortest: even 1, 1.58, 2.22, 2.72; paired 1, 1.42, 2.62, "
                "2.24. A change clears the tail.",
     .choices = kLengthSets},
    {.index = 2,
     .name = "matrix",
     .minimum = 0.0f,
     .maximum = 17.0f,
     .integer = true,
     .summary = "How the lines feed one another: householder* each line into all (one at +1/2, the others "
                "at -1/2), sparse* into two, hadamard* into all at +-1/2, identity only into itself (four "
                "separate ringing echoes). A change clears the tail.",
     .choices = kMatrixNames},
    {.index = 3,
     .name = "roomSize",
     .minimum = 0.1f,
     .maximum = 700.0f,
     .integer = false,
     .outOfRange = OutOfRange::Reject,
     .required = true,
     .unit = "m",
     .hasDefault = false,
     .summary = "Sets the line lengths: the shortest is the time sound takes to cross it (330 m/s). A "
                "change clears the tail."},
    {.index = 4,
     .name = "lowDecayDbPerSecond",
     .minimum = -1000.0f,
     .maximum = -0.1f,
     .integer = false,
     .outOfRange = OutOfRange::Reject,
     .required = true,
     .unit = "dB/s",
     .hasDefault = false,
     .summary = "How fast the tail dies away at low frequencies: -60 falls 60 dB in a second."},
    {.index = 5,
     .name = "highDecayDbPerSecond",
     .minimum = -1000.0f,
     .maximum = -0.1f,
     .integer = false,
     .outOfRange = OutOfRange::Reject,
     .required = true,
     .unit = "dB/s",
     .hasDefault = false,
     .summary = "How fast the tail dies away at the top of the band (a one-pole filter between the two "
                "decays); faster than the low decay darkens the tail."},
    {.index = 6,
     .name = "sweepRate",
     .minimum = 0.0f,
     .maximum = 100.0f,
     .integer = false,
     .unit = "Hz",
     .summary = "Cycles per second of the sine that sweeps the lines' read positions (in four phases), "
                "for diffusion."},
    {.index = 7,
     .name = "sweepDepth",
     .minimum = 0.0f,
     .maximum = 1.0f,
     .integer = false,
     .summary = "How far the sweep moves each read position either way, as a fraction of the shortest "
                "line; a moving read also lets more highs through."},
    {.index = 8,
     .name = "inputAngle",
     .minimum = -720.0f,
     .maximum = 720.0f,
     .integer = false,
     .unit = "degrees",
     .summary = "How left and right enter the four lines: line i takes left x sin and right x cos of the "
                "angle plus i quarter turns."},
    {.index = 9,
     .name = "outputAngle",
     .minimum = -720.0f,
     .maximum = 720.0f,
     .integer = false,
     .unit = "degrees",
     .summary = "How the four lines reach the output: left sums half the sin, right half the cos of the "
                "angle plus i quarter turns for line i."},
    {.index = 10,
     .name = "dryDb",
     .minimum = -400.0f,
     .maximum = 100.0f,
     .integer = false,
     .unit = "dB",
     .summary = "Level of the input passed straight through."},
    {.index = 11,
     .name = "wetDb",
     .minimum = -400.0f,
     .maximum = 100.0f,
     .integer = false,
     .unit = "dB",
     .summary = "Level of the reverberation."},
};

// The one parameter record takes routes, but nothing reads it: the reverb is not modulated.
constexpr RouteTargetSpec kReverbRoutes[] = {
    {1, "unused", 0, "", "No effect: the reverb reads no modulation."},
};

constexpr const char* const kReverbInputs[] = {"in"};
constexpr const char* const kReverbOutputs[] = {"out"};

// Line lengths relative to line 0, for the two sets: ratios far from simple fractions so the
// echoes of the four lines rarely coincide.
constexpr float kLengthRatios[2][ReverbModule::kLines] = {
    {1.0f, 1.5811f, 2.2177f, 2.7207f},
    {1.0f, 1.4194f, 2.6223f, 2.2401f},
};

// Feedback matrices as signs, row j (the line read) by column k (the line written), each scaled to
// an orthogonal matrix: the network keeps the energy it is given, and the loop gains alone set the
// decay.
constexpr signed char kMatrixSigns[ReverbModule::kMatrixCount][16] = {
    {1, -1, -1, -1, -1, 1, -1, -1, -1, -1, 1, -1, -1, -1, -1, 1},
    {-1, 1, -1, -1, -1, -1, 1, -1, -1, -1, -1, 1, 1, -1, -1, -1},
    {-1, -1, 1, -1, -1, -1, -1, 1, 1, -1, -1, -1, -1, 1, -1, -1},
    {-1, -1, -1, 1, 1, -1, -1, -1, -1, 1, -1, -1, -1, -1, 1, -1},
    {-1, 1, -1, -1, 1, -1, -1, -1, -1, -1, -1, 1, -1, -1, 1, -1},
    {1, -1, -1, -1, -1, -1, 1, -1, -1, 1, -1, -1, -1, -1, -1, 1},
    {-1, -1, 1, -1, 1, -1, -1, -1, -1, -1, -1, 1, -1, 1, -1, -1},
    {1, 1, -1, 1, -1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, 1},
    {0, 1, 1, 0, -1, 0, 0, -1, 1, 0, 0, -1, 0, 1, -1, 0},
    {0, 1, 1, 0, -1, 0, 0, -1, 0, 1, -1, 0, 1, 0, 0, -1},
    {1, 0, 1, 0, 0, -1, 0, -1, 1, 0, -1, 0, 0, 1, 0, -1},
    {1, 0, 1, 0, 0, -1, 0, -1, 0, 1, 0, -1, 1, 0, -1, 0},
    {1, 1, 1, 1, -1, 1, -1, 1, -1, -1, 1, 1, 1, -1, -1, 1},
    {1, 1, 1, 1, 1, -1, 1, -1, 1, 1, -1, -1, 1, -1, -1, 1},
    {1, -1, -1, 1, 1, 1, -1, -1, 1, -1, 1, -1, 1, 1, 1, 1},
    {1, -1, -1, 1, -1, -1, 1, 1, -1, 1, -1, 1, 1, 1, 1, 1},
    {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
    {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1},
};
// Four signs per row: 1/2; two per row: 1/sqrt(2); one: 1.
constexpr float kMatrixScales[ReverbModule::kMatrixCount] = {
    0.5f,        0.5f,        0.5f,        0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.70710677f,
    0.70710677f, 0.70710677f, 0.70710677f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 1.0f,
};

constexpr float kSecondsPerMetre = 0.0030303029f; // 1 / 330 m/s, the speed of sound
constexpr float kRadiansPerDegree = 0.01745329f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kQuarterTurn = 1.5707964f;
int minimumOf(int a, int b) noexcept {
    return a < b ? a : b;
}

// How far ahead of the write position (samples) the line writes are prefetched.
constexpr int kWriteAhead = 256;

// Samples between two sweep targets, and its inverse.
constexpr int kSweepInterval = 16;
constexpr float kSweepStepScale = 0.0625f;
// The high-frequency loop gain may exceed the low one at most this many times: keeps the damping
// pole (1 - coefficient) clear of -1 in single precision.
constexpr double kMaxGainRatio = 1000.0;

// The one-pole coefficient whose gain is 1 at zero frequency and ratio at half the sample rate.
float dampingCoefficient(double ratio) noexcept {
    ratio = limitTo(ratio, 0.0, kMaxGainRatio);
    return static_cast<float>(2.0 * ratio / (ratio + 1.0));
}

// dampingCoefficient of four ratios at once, each lane as the function above computes it (in
// double, two lanes at a time).
__m128 dampingCoefficients(__m128 ratios) noexcept {
    auto pair = [](__m128d r) {
        r = _mm_and_pd(_mm_cmpge_pd(r, _mm_setzero_pd()), r); // below 0 or NaN: 0
        r = _mm_min_pd(_mm_set1_pd(kMaxGainRatio), r);        // the limit when below r
        return _mm_div_pd(_mm_mul_pd(_mm_set1_pd(2.0), r), _mm_add_pd(r, _mm_set1_pd(1.0)));
    };
    const __m128 first = _mm_cvtpd_ps(pair(_mm_cvtps_pd(ratios)));
    const __m128 second = _mm_cvtpd_ps(pair(_mm_cvtps_pd(_mm_movehl_ps(ratios, ratios))));
    return _mm_movelh_ps(first, second);
}

// v0 x weights[0] + v1 x weights[1] + v2 x weights[2] + v3 x weights[3], summed left to right.
__m128 weightedSum(__m128 v0, __m128 v1, __m128 v2, __m128 v3, const float* weights) noexcept {
    __m128 sum = _mm_add_ps(_mm_mul_ps(v0, _mm_set1_ps(weights[0])), _mm_mul_ps(v1, _mm_set1_ps(weights[1])));
    sum = _mm_add_ps(sum, _mm_mul_ps(v2, _mm_set1_ps(weights[2])));
    return _mm_add_ps(sum, _mm_mul_ps(v3, _mm_set1_ps(weights[3])));
}

} // namespace

const ModuleKindInfo ReverbModule::kKind{
    .name = "ReverbModule",
    .inputCount = 1,
    .outputCount = 1,
    .paramStateCount = 1,
    .parameters = kReverbParameters,
    .key = "reverb",
    .summary = "Room reverb: four feedback delay lines sized by a room, mixed by a fixed matrix and damped "
               "by separate low and high decay rates; instrument patches only; changes act at once.",
    .inputNames = kReverbInputs,
    .outputNames = kReverbOutputs,
    .routeTargets = kReverbRoutes,
};

ReverbModule::ReverbModule(Voice* ownerVoice, Instrument* ownerInstrument, int slotNumber, int kindCode)
    : Module(ownerVoice, ownerInstrument, slotNumber, kindCode, 1, 1, 1) {}

float ReverbModule::matrixGain(int type, int from, int to) noexcept {
    type = type < 0 ? 0 : (type >= kMatrixCount ? kMatrixCount - 1 : type);
    return static_cast<float>(kMatrixSigns[type][4 * from + to]) * kMatrixScales[type];
}

void ReverbModule::setParameter(int index, float value) {
    switch (index) {
    case 1:
        preset = settingIndex(value, 0, 1);
        lengthsDirty = dampingDirty = true;
        break;
    case 2:
        matrixType = settingIndex(value, 0, kMatrixCount - 1);
        matrixDirty = true;
        break;
    case 3:
        size = value;
        lengthsDirty = dampingDirty = true;
        break;
    case 4:
        lowDecay = value;
        dampingDirty = true;
        break;
    case 5:
        highDecay = value;
        dampingDirty = true;
        break;
    case 6:
        modRate = value;
        break;
    case 7:
        modDepth = value;
        break;
    case 8:
        inAngle = value;
        anglesDirty = true;
        break;
    case 9:
        outAngle = value;
        anglesDirty = true;
        break;
    case 10:
        dryLevel = value;
        break;
    case 11:
        wetLevel = value;
        break;
    default:
        break;
    }
}

void ReverbModule::setSampleRate(float rate) {
    Module::setSampleRate(rate);
    const double samples = static_cast<double>(rate) * 6.0; // six seconds per line
    lineSize = samples >= 16.0 && samples <= 1073741824.0
                   ? static_cast<int>(nextPowerOfTwo(static_cast<std::uint32_t>(samples)))
                   : 0;
    lineMask = lineSize - 1;
    for (ZeroArray<float>& samplesOfLine : lines) {
        samplesOfLine = lineSize > 0 ? allocateArray<float>(static_cast<std::size_t>(lineSize)) : nullptr;
    }
    // The lengths are counted in samples of the new rate.
    lengthsDirty = dampingDirty = true;
}

float ReverbModule::ownLatency() {
    return sampleRate > 0.0f ? static_cast<float>(maxLength) / sampleRate : 0.0f;
}

void ReverbModule::prepareBlock() noexcept {
    const float rate = sampleRate;
    if (lengthsDirty) {
        maxLength = 0;
        for (int i = 0; i < kLines; ++i) {
            // A line shorter than one sample would read where it is about to write; the longest
            // leaves room for the three samples cleared past it.
            const float samples = size * kSecondsPerMetre * kLengthRatios[preset][i] * rate;
            lengths[i] = static_cast<float>(limitTo(static_cast<double>(samples), 1.0, lineSize - 4.0));
            if (static_cast<float>(maxLength) < lengths[i]) {
                maxLength = static_cast<int>(lengths[i]);
            }
        }
        clearPending = true;
        lengthsDirty = false;
    }
    if (dampingDirty) {
        // 2^(x/6) stands for 10^(x/20) (0.34 % more dB): a decay of d dB per second loses about
        // (d + 0.01) x t dB on a pass of t seconds. Decays are held within the declared range, so
        // every loop gain stays below 1.
        const double slowest = kReverbParameters[3].maximum;
        const double lowPerSecond = -(limitTo(static_cast<double>(lowDecay), -1000.0, slowest) + 0.01) / 6.0;
        const double highPerSecond =
            -(limitTo(static_cast<double>(highDecay), -1000.0, slowest) + 0.01) / 6.0;
        for (int i = 0; i < kLines; ++i) {
            const double t = lengths[i] / rate;
            lowGain[i] = static_cast<float>(maths::exp2(-t * lowPerSecond));
            // The high-frequency gain over the low one, as one power so neither can underflow alone.
            const double ratio =
                limitTo(maths::exp2(-t * (highPerSecond - lowPerSecond)), 0.0, kMaxGainRatio);
            gainRatio[i] = static_cast<float>(ratio);
            dampCoef[i] = dampingCoefficient(ratio);
        }
        dampingDirty = false;
    }
    if (matrixDirty) {
        for (int j = 0; j < kLines; ++j) {
            for (int k = 0; k < kLines; ++k) {
                matrix[j][k] = matrixGain(matrixType, j, k);
            }
        }
        clearPending = true;
        matrixDirty = false;
    }
    if (anglesDirty) {
        const float in = static_cast<float>(limitTo(static_cast<double>(inAngle), -720.0, 720.0));
        const float out = static_cast<float>(limitTo(static_cast<double>(outAngle), -720.0, 720.0));
        for (int i = 0; i < kLines; ++i) {
            const float quarter = 90.0f * static_cast<float>(i);
            inSin[i] = maths::sin((in + quarter) * kRadiansPerDegree);
            inCos[i] = maths::cos((in + quarter) * kRadiansPerDegree);
            outLeft[i] = 0.5f * maths::sin((out + quarter) * kRadiansPerDegree);
            outRight[i] = 0.5f * maths::cos((out + quarter) * kRadiansPerDegree);
        }
        anglesDirty = false;
    }
    if (clearPending) {
        writeIndex = maxLength + 1;
        for (ZeroArray<float>& samples : lines) {
            for (int n = 0; n <= maxLength + 2; ++n) {
                samples[n] = 0.0f;
            }
        }
        for (float& state : dampState) {
            state = 0.0f;
        }
        clearPending = false;
    }
    for (int i = 0; i < kLines; ++i) {
        readIndex[i] = (writeIndex - static_cast<int>(std::floor(lengths[i]))) & lineMask;
    }
    dryGain = exactLevelGain(dryLevel);
    wetGain = exactLevelGain(wetLevel);
    lfoStep = static_cast<float>(limitTo(static_cast<double>(modRate), 0.0,
                                         static_cast<double>(kReverbParameters[5].maximum))) *
              kTwoPi / rate;
}

void ReverbModule::process(int frames) noexcept {
    SignalBuffer& out = *outputs[0];
    SignalBuffer* in = inputBuffer(0);
    if (in == nullptr || lineSize == 0) {
        out.clear();
        return;
    }
    in->addNoise();
    prepareBlock();

    float* line[kLines];
    for (int i = 0; i < kLines; ++i) {
        line[i] = lines[i].get();
    }
    const float* inLeft = in->channel[0];
    const float* inRight = in->channel[in->channelCount > 1 ? 1 : 0];
    float* outL = out.channel[0];
    float* outR = out.channel[1];
    const int mask = lineMask;
    const float sweepDepth =
        static_cast<float>(limitTo(static_cast<double>(modDepth), 0.0, 1.0)) * lengths[0];

    // A piece of the block may make all its reads first when none of them can reach a sample the
    // piece writes: every read stays further behind the write than a piece is long. A sweep
    // offset moves in straight lines from where it is towards targets within the depth, so it
    // stays within the larger of the two (a sample more for rounding). Otherwise the pieces are
    // single samples.
    bool readFirst = true;
    for (int i = 0; i < kLines; ++i) {
        const double offset = std::fabs(static_cast<double>(sweepWhole[i]) + sweepFrac[i]);
        const double reach = (offset > sweepDepth ? offset : static_cast<double>(sweepDepth)) + 2.0;
        readFirst = readFirst && std::floor(lengths[i]) - reach >= kSweepInterval + 2.0;
    }
    const int pieceFrames = readFirst ? kSweepInterval : 1;

    // The four lines run in the lanes of one register, each lane with the operations of its line
    // in the same order: the sweep, the feedback matrix, the damping and the line writes.
    static_assert(kLines == 4);
    const __m128 fromLine0 = _mm_loadu_ps(matrix[0]);
    const __m128 fromLine1 = _mm_loadu_ps(matrix[1]);
    const __m128 fromLine2 = _mm_loadu_ps(matrix[2]);
    const __m128 fromLine3 = _mm_loadu_ps(matrix[3]);
    const __m128 fromLeft = _mm_loadu_ps(inSin);
    const __m128 fromRight = _mm_loadu_ps(inCos);
    const __m128 low = _mm_loadu_ps(lowGain);
    const __m128 ratio = _mm_loadu_ps(gainRatio);
    const __m128 ceiling = _mm_max_ps(ratio, _mm_set1_ps(1.0f)); // the larger loop gain over the low one
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    __m128 damped = _mm_loadu_ps(dampState);
    __m128 damping = _mm_loadu_ps(dampCoef);
    __m128 frac = _mm_loadu_ps(sweepFrac);
    __m128 steps = _mm_loadu_ps(sweepStep);
    __m128i whole = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sweepWhole));
    __m128i read = _mm_loadu_si128(reinterpret_cast<const __m128i*>(readIndex));
    int write = writeIndex;
    float phase = lfoPhase;

    for (int piece = 0; piece < frames; piece += pieceFrames) {
        const int count = minimumOf(pieceFrames, frames - piece);
        if (piece % kSweepInterval == 0) {
            // New sweep targets: the offsets reach them in 16 samples. A moving read smears the
            // highs (linear interpolation), so the loop lets up to 1.7 times more of them through,
            // but never more than the larger of its two set loop gains: beyond that a read that
            // lingers near whole samples would make the highs grow from pass to pass.
            auto sweepSine = [phase](int line) {
                return maths::sin(static_cast<float>(line) * kQuarterTurn + phase);
            };
            const __m128 sines = _mm_setr_ps(sweepSine(0), sweepSine(1), sweepSine(2), sweepSine(3));
            const __m128 target = _mm_mul_ps(sines, _mm_set1_ps(sweepDepth));
            const __m128 offset = _mm_add_ps(_mm_cvtepi32_ps(whole), frac);
            steps = _mm_mul_ps(_mm_sub_ps(target, offset), _mm_set1_ps(kSweepStepScale));
            const __m128 motion = _mm_mul_ps(steps, steps);
            const __m128 boost =
                _mm_div_ps(_mm_mul_ps(_mm_set1_ps(0.7f), motion), _mm_add_ps(motion, _mm_set1_ps(1e-9f)));
            const __m128 boosted = _mm_mul_ps(_mm_add_ps(boost, one), ratio);
            damping = dampingCoefficients(_mm_min_ps(boosted, ceiling));
        }

        // The sweep positions: a fraction that leaves 0..1 carries its whole samples (rare), the
        // line's own way, so the weights stay in 0..1 however fast the sweep.
        alignas(16) float fractions[kSweepInterval][kLines];
        alignas(16) int places[kSweepInterval][kLines]; // read index + whole samples, unmasked
        int carried = 0;                                // lines whose whole part moved
        __m128i place = _mm_add_epi32(read, whole);
        for (int n = 0; n < count; ++n) {
            frac = _mm_add_ps(frac, steps);
            const int outside = _mm_movemask_ps(_mm_or_ps(_mm_cmplt_ps(one, frac), _mm_cmplt_ps(frac, zero)));
            if (outside != 0) {
                alignas(16) float fracLanes[kLines];
                alignas(16) int wholeLanes[kLines];
                alignas(16) int placeLanes[kLines];
                _mm_store_ps(fracLanes, frac);
                _mm_store_si128(reinterpret_cast<__m128i*>(wholeLanes), whole);
                _mm_store_si128(reinterpret_cast<__m128i*>(placeLanes), place);
                for (int i = 0; i < kLines; ++i) {
                    if ((outside >> i) & 1) {
                        const float carry = std::floor(fracLanes[i]);
                        fracLanes[i] -= carry;
                        wholeLanes[i] += static_cast<int>(carry);
                        placeLanes[i] += static_cast<int>(carry);
                    }
                }
                frac = _mm_load_ps(fracLanes);
                whole = _mm_load_si128(reinterpret_cast<const __m128i*>(wholeLanes));
                place = _mm_load_si128(reinterpret_cast<const __m128i*>(placeLanes));
                carried |= outside;
            }
            _mm_store_ps(fractions[n], frac);
            _mm_store_si128(reinterpret_cast<__m128i*>(places[n]), place);
            place = _mm_add_epi32(place, _mm_set1_epi32(1));
        }

        // The four lines read at those positions, into one row per line. Four samples at a time:
        // the fractions turn from one row per sample to one per line, and a line whose whole
        // part stayed reads its neighbours in two straight loads where they do not wrap.
        alignas(16) float values[kLines][kSweepInterval];
        int n = 0;
        for (; n + 4 <= count; n += 4) {
            __m128 f0 = _mm_load_ps(fractions[n]);
            __m128 f1 = _mm_load_ps(fractions[n + 1]);
            __m128 f2 = _mm_load_ps(fractions[n + 2]);
            __m128 f3 = _mm_load_ps(fractions[n + 3]);
            _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
            const __m128 lineFractions[kLines] = {f0, f1, f2, f3};
            for (int i = 0; i < kLines; ++i) {
                const float* samples = line[i];
                const int first = places[n][i] & mask;
                __m128 a;
                __m128 b;
                if (((carried >> i) & 1) == 0 && first <= mask - 4) {
                    a = _mm_loadu_ps(samples + first);
                    b = _mm_loadu_ps(samples + first + 1);
                } else {
                    const int* q = &places[n][i];
                    constexpr int kRow = kLines; // from one sample's place to the next
                    a = _mm_setr_ps(samples[q[0] & mask], samples[q[kRow] & mask],
                                    samples[q[2 * kRow] & mask], samples[q[3 * kRow] & mask]);
                    b = _mm_setr_ps(samples[(q[0] + 1) & mask], samples[(q[kRow] + 1) & mask],
                                    samples[(q[2 * kRow] + 1) & mask], samples[(q[3 * kRow] + 1) & mask]);
                }
                const __m128 w = lineFractions[i];
                _mm_store_ps(values[i] + n, _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, w), a), _mm_mul_ps(w, b)));
            }
        }
        for (; n < count; ++n) {
            for (int i = 0; i < kLines; ++i) {
                const float w = fractions[n][i];
                const int q = places[n][i];
                values[i][n] = (1.0f - w) * line[i][q & mask] + w * line[i][(q + 1) & mask];
            }
        }
        read = _mm_and_si128(_mm_add_epi32(read, _mm_set1_epi32(count)), _mm_set1_epi32(mask));

        // The network: u = v0 m0 + v1 m1 + v2 m2 + v3 m3 + sin xL + cos xR, summed left to right,
        // then the damping.
        alignas(16) float written[kSweepInterval][kLines];
        for (int m = 0; m < count; ++m) {
            __m128 u = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(values[0][m]), fromLine0),
                                  _mm_mul_ps(_mm_set1_ps(values[1][m]), fromLine1));
            u = _mm_add_ps(u, _mm_mul_ps(_mm_set1_ps(values[2][m]), fromLine2));
            u = _mm_add_ps(u, _mm_mul_ps(_mm_set1_ps(values[3][m]), fromLine3));
            u = _mm_add_ps(u, _mm_mul_ps(fromLeft, _mm_set1_ps(inLeft[piece + m])));
            u = _mm_add_ps(u, _mm_mul_ps(fromRight, _mm_set1_ps(inRight[piece + m])));
            damped = _mm_add_ps(damped, _mm_mul_ps(_mm_sub_ps(u, damped), damping));
            _mm_store_ps(written[m], _mm_mul_ps(damped, low));
        }

        // The lines are written in a stream through memory that was last touched a whole line
        // length ago: ask for the places a few pieces ahead now, so the stores find them cached.
        for (int k = 0; k < kLines; ++k) {
            _mm_prefetch(reinterpret_cast<const char*>(line[k] + ((write + kWriteAhead) & mask)),
                         _MM_HINT_T0);
        }
        // The line writes: four samples of each line in one store where they do not wrap.
        n = 0;
        for (; n + 4 <= count && ((write + n) & mask) <= mask - 3; n += 4) {
            __m128 w0 = _mm_load_ps(written[n]);
            __m128 w1 = _mm_load_ps(written[n + 1]);
            __m128 w2 = _mm_load_ps(written[n + 2]);
            __m128 w3 = _mm_load_ps(written[n + 3]);
            _MM_TRANSPOSE4_PS(w0, w1, w2, w3);
            const int at = (write + n) & mask;
            _mm_storeu_ps(line[0] + at, w0);
            _mm_storeu_ps(line[1] + at, w1);
            _mm_storeu_ps(line[2] + at, w2);
            _mm_storeu_ps(line[3] + at, w3);
        }
        for (; n < count; ++n) {
            for (int k = 0; k < kLines; ++k) {
                line[k][(write + n) & mask] = written[n][k];
            }
        }
        write = (write + count) & mask;

        // The output, four samples at a time: wet = v0 w0 + v1 w1 + v2 w2 + v3 w3 left to right.
        n = 0;
        for (; n + 4 <= count; n += 4) {
            const __m128 v0 = _mm_load_ps(values[0] + n);
            const __m128 v1 = _mm_load_ps(values[1] + n);
            const __m128 v2 = _mm_load_ps(values[2] + n);
            const __m128 v3 = _mm_load_ps(values[3] + n);
            const __m128 wetL = weightedSum(v0, v1, v2, v3, outLeft);
            const __m128 wetR = weightedSum(v0, v1, v2, v3, outRight);
            const __m128 xL = _mm_loadu_ps(inLeft + piece + n);
            const __m128 xR = _mm_loadu_ps(inRight + piece + n);
            const __m128 dry = _mm_set1_ps(dryGain);
            const __m128 wet = _mm_set1_ps(wetGain);
            _mm_storeu_ps(outL + piece + n, _mm_add_ps(_mm_mul_ps(xL, dry), _mm_mul_ps(wetL, wet)));
            _mm_storeu_ps(outR + piece + n, _mm_add_ps(_mm_mul_ps(xR, dry), _mm_mul_ps(wetR, wet)));
        }
        for (; n < count; ++n) {
            const float xL = inLeft[piece + n];
            const float xR = inRight[piece + n];
            const float wetL = values[0][n] * outLeft[0] + values[1][n] * outLeft[1] +
                               values[2][n] * outLeft[2] + values[3][n] * outLeft[3];
            const float wetR = values[0][n] * outRight[0] + values[1][n] * outRight[1] +
                               values[2][n] * outRight[2] + values[3][n] * outRight[3];
            outL[piece + n] = xL * dryGain + wetL * wetGain;
            outR[piece + n] = xR * dryGain + wetR * wetGain;
        }

        for (int m = 0; m < count; ++m) {
            phase += lfoStep;
            if (phase > kTwoPi) {
                phase -= kTwoPi * std::floor(phase / kTwoPi);
            }
        }
    }

    _mm_storeu_ps(dampState, damped);
    _mm_storeu_ps(dampCoef, damping);
    _mm_storeu_ps(sweepFrac, frac);
    _mm_storeu_ps(sweepStep, steps);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sweepWhole), whole);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(readIndex), read);
    writeIndex = write;
    lfoPhase = phase;
}

} // namespace tonegraph
