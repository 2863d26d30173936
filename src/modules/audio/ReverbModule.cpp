#include "modules/audio/ReverbModule.h"
#include "modules/audio/EffectSupport.h"

#include "dsp/Numeric.h"

#include <cmath>
#include <limits>

#include <xmmintrin.h>

namespace tonegraph {

namespace {

// A decay of -0.01 dB per second or slower leaves a loop gain of 1 or more (the tail would never
// die); the slowest accepted, -0.1 dB per second, still falls 60 dB in ten minutes. A size of 700 m
// keeps the longest line (2.72 x 700 m / 330 m/s = 5.8 s) inside lines of at least six seconds.
constexpr ParameterSpec kReverbParameters[] = {
    {1, "length set", 0.0f, 1.0f, true},
    {2, "matrix", 0.0f, 17.0f, true},
    {3, "size", 0.1f, 700.0f, false, OutOfRange::Reject, true},
    {4, "low decay", -1000.0f, -0.1f, false, OutOfRange::Reject, true},
    {5, "high decay", -1000.0f, -0.1f, false, OutOfRange::Reject, true},
    {6, "sweep rate", 0.0f, 100.0f, false},
    {7, "sweep depth", 0.0f, 1.0f, false},
    {8, "input angle", -720.0f, 720.0f, false},
    {9, "output angle", -720.0f, 720.0f, false},
    {10, "dry level", -400.0f, 100.0f, false},
    {11, "wet level", -400.0f, 100.0f, false},
};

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

} // namespace

const ModuleKindInfo ReverbModule::kKind{"ReverbModule", 1, 1, 1, kReverbParameters};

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
            lowGain[i] = static_cast<float>(std::exp2(-t * lowPerSecond));
            // The high-frequency gain over the low one, as one power so neither can underflow alone.
            const double ratio = limitTo(std::exp2(-t * (highPerSecond - lowPerSecond)), 0.0, kMaxGainRatio);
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
            inSin[i] = std::sin((in + quarter) * kRadiansPerDegree);
            inCos[i] = std::cos((in + quarter) * kRadiansPerDegree);
            outLeft[i] = 0.5f * std::sin((out + quarter) * kRadiansPerDegree);
            outRight[i] = 0.5f * std::cos((out + quarter) * kRadiansPerDegree);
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
    float state[kLines];
    float coefficient[kLines];
    float frac[kLines];
    int whole[kLines];
    int read[kLines];
    for (int i = 0; i < kLines; ++i) {
        state[i] = dampState[i];
        coefficient[i] = dampCoef[i];
        frac[i] = sweepFrac[i];
        whole[i] = sweepWhole[i];
        read[i] = readIndex[i];
    }
    int write = writeIndex;
    float phase = lfoPhase;
    // The feedback matrix, the damping and the line writes run over the four lines in the lanes of
    // one register, each lane with the operations of its line in the same order.
    static_assert(kLines == 4);
    const __m128 fromLine0 = _mm_loadu_ps(matrix[0]);
    const __m128 fromLine1 = _mm_loadu_ps(matrix[1]);
    const __m128 fromLine2 = _mm_loadu_ps(matrix[2]);
    const __m128 fromLine3 = _mm_loadu_ps(matrix[3]);
    const __m128 fromLeft = _mm_loadu_ps(inSin);
    const __m128 fromRight = _mm_loadu_ps(inCos);
    const __m128 low = _mm_loadu_ps(lowGain);
    __m128 damped = _mm_loadu_ps(state);
    __m128 damping = _mm_loadu_ps(coefficient);

    for (int n = 0; n < frames; ++n) {
        if (n % kSweepInterval == 0) {
            // New sweep targets: the offsets reach them in 16 samples. A moving read smears the
            // highs (linear interpolation), so the loop lets up to 1.7 times more of them through,
            // but never more than the larger of its two set loop gains: beyond that a read that
            // lingers near whole samples would make the highs grow from pass to pass.
            for (int i = 0; i < kLines; ++i) {
                const float target = std::sin(static_cast<float>(i) * kQuarterTurn + phase) * sweepDepth;
                const float s = (target - (static_cast<float>(whole[i]) + frac[i])) * kSweepStepScale;
                sweepStep[i] = s;
                const float motion = s * s;
                const float boosted = (0.7f * motion / (motion + 1e-9f) + 1.0f) * gainRatio[i];
                const float ceiling = gainRatio[i] > 1.0f ? gainRatio[i] : 1.0f;
                coefficient[i] = dampingCoefficient(boosted < ceiling ? boosted : ceiling);
            }
            damping = _mm_loadu_ps(coefficient);
        }
        float v[kLines];
        for (int i = 0; i < kLines; ++i) {
            float f = frac[i] + sweepStep[i];
            if (f > 1.0f || f < 0.0f) {
                // Carry every whole sample, so the weights stay in 0..1 however fast the sweep.
                const float carry = std::floor(f);
                f -= carry;
                whole[i] += static_cast<int>(carry);
            }
            frac[i] = f;
            const int p = read[i] + whole[i];
            v[i] = (1.0f - f) * line[i][p & mask] + f * line[i][(p + 1) & mask];
        }
        const float xL = inLeft[n];
        const float xR = inRight[n];
        const float wetL = v[0] * outLeft[0] + v[1] * outLeft[1] + v[2] * outLeft[2] + v[3] * outLeft[3];
        const float wetR = v[0] * outRight[0] + v[1] * outRight[1] + v[2] * outRight[2] + v[3] * outRight[3];
        // u = v0 m0 + v1 m1 + v2 m2 + v3 m3 + sin xL + cos xR, summed left to right.
        __m128 u =
            _mm_add_ps(_mm_mul_ps(_mm_set1_ps(v[0]), fromLine0), _mm_mul_ps(_mm_set1_ps(v[1]), fromLine1));
        u = _mm_add_ps(u, _mm_mul_ps(_mm_set1_ps(v[2]), fromLine2));
        u = _mm_add_ps(u, _mm_mul_ps(_mm_set1_ps(v[3]), fromLine3));
        u = _mm_add_ps(u, _mm_mul_ps(fromLeft, _mm_set1_ps(xL)));
        u = _mm_add_ps(u, _mm_mul_ps(fromRight, _mm_set1_ps(xR)));
        damped = _mm_add_ps(damped, _mm_mul_ps(_mm_sub_ps(u, damped), damping));
        alignas(16) float written[kLines];
        _mm_store_ps(written, _mm_mul_ps(damped, low));
        for (int k = 0; k < kLines; ++k) {
            line[k][write] = written[k];
        }
        for (int i = 0; i < kLines; ++i) {
            read[i] = (read[i] + 1) & mask;
        }
        write = (write + 1) & mask;
        outL[n] = xL * dryGain + wetL * wetGain;
        outR[n] = xR * dryGain + wetR * wetGain;
        phase += lfoStep;
        if (phase > kTwoPi) {
            phase -= kTwoPi * std::floor(phase / kTwoPi);
        }
    }

    _mm_storeu_ps(state, damped);
    for (int i = 0; i < kLines; ++i) {
        dampState[i] = state[i];
        dampCoef[i] = coefficient[i];
        sweepFrac[i] = frac[i];
        sweepWhole[i] = whole[i];
        readIndex[i] = read[i];
    }
    writeIndex = write;
    lfoPhase = phase;
}

} // namespace tonegraph
