#include "modules/audio/HalfbandFilter.h"

#include <cmath>
#include <numbers>

#include <xmmintrin.h>

namespace tonegraph {

namespace {

constexpr double kTransition = 0.08;    // transition width, fraction of the doubled rate
constexpr double kAttenuationDb = 80.0; // stop-band attenuation
constexpr double kNegligible = 1e-100;  // the theta-function series stop at a term this small
constexpr int kMaxSeriesTerms = 1000;   // the series converge in a handful of terms; a guard only

// One first-order all-pass section: y = (s - y1) c + x1, H(z) = (c + 1/z) / (1 + c/z).
inline float allPass(float s, float c, float& x1, float& y1) noexcept {
    const float t = (s - y1) * c + x1;
    x1 = s;
    y1 = t;
    return t;
}

// Runs the two chains over one channel, for any section count (the designed six take the
// four-lane path below).
template <bool kUpsample>
void runChannel(const float* coef, int count, float* xState, float* yState, const float* in, float* out,
                int frames) noexcept {
    const int n = count;
    float c[HalfbandFilter::kMaxSections];
    float x[HalfbandFilter::kMaxSections];
    float y[HalfbandFilter::kMaxSections];
    for (int j = 0; j < n; ++j) {
        c[j] = coef[j];
        x[j] = xState[j];
        y[j] = yState[j];
    }
    for (int i = 0; i < frames; ++i) {
        float a;
        float b;
        if constexpr (kUpsample) {
            a = in[i];
            b = in[i];
        } else {
            a = in[2 * i + 1];
            b = in[2 * i];
        }
        for (int j = 0; j < n; j += 2) {
            a = allPass(a, c[j], x[j], y[j]);
            if (j + 1 < n) {
                b = allPass(b, c[j + 1], x[j + 1], y[j + 1]);
            }
        }
        if constexpr (kUpsample) {
            out[2 * i] = a;
            out[2 * i + 1] = b;
        } else {
            out[i] = 0.5f * (a + b);
        }
    }
    for (int j = 0; j < n; ++j) {
        xState[j] = x[j];
        yState[j] = y[j];
    }
}

// The designed six sections, both chains of up to two channels in the four lanes of one SSE
// register: lane 0 chain A of channel 0, lane 1 chain B of channel 0, lanes 2 and 3 the same for
// channel 1. Every lane does exactly the scalar arithmetic of its chain; the lanes of a missing
// second channel run on a copy of channel 0 and are thrown away.
template <bool kUpsample>
void runSixSections(HalfbandFilter& filter, const SignalBuffer& in, SignalBuffer& out, bool stereo,
                    int frames) noexcept {
    constexpr int kSections = 3;
    const float* c = filter.coef;
    const float* x0 = filter.prevInput;
    const float* y0 = filter.prevOutput;
    const float* x1 = filter.prevInput + (stereo ? HalfbandFilter::kMaxSections : 0);
    const float* y1 = filter.prevOutput + (stereo ? HalfbandFilter::kMaxSections : 0);
    __m128 coef[kSections];
    __m128 x[kSections];
    __m128 y[kSections];
    for (int k = 0; k < kSections; ++k) {
        const int j = 2 * k;
        coef[k] = _mm_setr_ps(c[j], c[j + 1], c[j], c[j + 1]);
        x[k] = _mm_setr_ps(x0[j], x0[j + 1], x1[j], x1[j + 1]);
        y[k] = _mm_setr_ps(y0[j], y0[j + 1], y1[j], y1[j + 1]);
    }
    const float* in0 = in.channel[0];
    const float* in1 = stereo ? in.channel[1] : in.channel[0];
    float* out0 = out.channel[0];
    float* out1 = out.channel[1];
    const __m128 half = _mm_set1_ps(0.5f);
    for (int i = 0; i < frames; ++i) {
        __m128 s;
        if constexpr (kUpsample) {
            s = _mm_setr_ps(in0[i], in0[i], in1[i], in1[i]);
        } else {
            // Chain A takes the odd input frame, chain B the even one.
            s = _mm_setr_ps(in0[2 * i + 1], in0[2 * i], in1[2 * i + 1], in1[2 * i]);
        }
        for (int k = 0; k < kSections; ++k) {
            const __m128 t = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(s, y[k]), coef[k]), x[k]);
            x[k] = s;
            y[k] = t;
            s = t;
        }
        if constexpr (kUpsample) {
            _mm_storel_pi(reinterpret_cast<__m64*>(out0 + 2 * i), s);
            if (stereo) {
                _mm_storeh_pi(reinterpret_cast<__m64*>(out1 + 2 * i), s);
            }
        } else {
            const __m128 sum = _mm_mul_ps(half, _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1))));
            out0[i] = _mm_cvtss_f32(sum);
            if (stereo) {
                out1[i] = _mm_cvtss_f32(_mm_movehl_ps(sum, sum));
            }
        }
    }
    const int channels = stereo ? 2 : 1;
    for (int k = 0; k < kSections; ++k) {
        alignas(16) float xs[4];
        alignas(16) float ys[4];
        _mm_store_ps(xs, x[k]);
        _mm_store_ps(ys, y[k]);
        for (int ch = 0; ch < channels; ++ch) {
            float* xState = filter.prevInput + HalfbandFilter::kMaxSections * ch;
            float* yState = filter.prevOutput + HalfbandFilter::kMaxSections * ch;
            xState[2 * k] = xs[2 * ch];
            xState[2 * k + 1] = xs[2 * ch + 1];
            yState[2 * k] = ys[2 * ch];
            yState[2 * k + 1] = ys[2 * ch + 1];
        }
    }
}

template <bool kUpsample>
void run(HalfbandFilter& filter, const SignalBuffer& in, SignalBuffer& out, int frames) noexcept {
    const int channels =
        in.channelCount < HalfbandFilter::kMaxChannels ? in.channelCount : HalfbandFilter::kMaxChannels;
    if (filter.coefCount == 6 && channels > 0) {
        runSixSections<kUpsample>(filter, in, out, channels == 2, frames);
        return;
    }
    for (int ch = 0; ch < channels; ++ch) {
        float* xState = filter.prevInput + HalfbandFilter::kMaxSections * ch;
        float* yState = filter.prevOutput + HalfbandFilter::kMaxSections * ch;
        runChannel<kUpsample>(filter.coef, filter.coefCount, xState, yState, in.channel[ch], out.channel[ch],
                              frames);
    }
}

} // namespace

void HalfbandFilter::reset() noexcept {
    for (int i = 0; i < kMaxSections * kMaxChannels; ++i) {
        prevInput[i] = 0.0f;
        prevOutput[i] = 0.0f;
    }
}

void HalfbandFilter::design() noexcept {
    // Elliptic half-band design through Jacobi theta-function series: the selectivity k from the
    // transition width, the nome q, the order that reaches the attenuation, then one all-pass
    // coefficient per pole pair.
    const double pi = std::numbers::pi;
    const double k = std::pow(std::tan((1.0 - 2.0 * kTransition) * pi / 4.0), 2.0);
    const double s = std::pow(1.0 - k * k, 0.25);
    const double e = 0.5 * (1.0 - s) / (1.0 + s);
    const double e4 = e * e * e * e;
    const double q = e * (1.0 + e4 * (2.0 + e4 * (15.0 + 150.0 * e4)));

    const double a = std::pow(10.0, -kAttenuationDb * 0.05);
    const double p = a * a / (1.0 - a * a);
    int order = static_cast<int>(std::ceil(std::log(p * p / 16.0) / std::log(q)));
    if (order % 2 == 0) {
        order += 1;
    }
    if (order == 1) {
        order = 3;
    }
    coefCount = (order - 1) / 2;
    if (coefCount > kMaxSections) {
        coefCount = kMaxSections;
    }

    for (int i = 0; i < coefCount; ++i) {
        const double c = i + 1;
        double num = 0.0;
        for (int m = 0; m < kMaxSeriesTerms; ++m) {
            const double sign = m % 2 == 0 ? 1.0 : -1.0;
            const double term =
                sign * std::pow(q, static_cast<double>(m) * (m + 1)) * std::sin((2 * m + 1) * c * pi / order);
            num += term;
            if (std::abs(term) <= kNegligible) {
                break;
            }
        }
        double den = 0.0;
        for (int m = 1; m < kMaxSeriesTerms; ++m) {
            const double sign = m % 2 == 0 ? 1.0 : -1.0;
            const double term =
                sign * std::pow(q, static_cast<double>(m) * m) * std::cos(2.0 * pi * m * c / order);
            den += term;
            if (std::abs(term) <= kNegligible) {
                break;
            }
        }
        const double ww = 2.0 * std::pow(q, 0.25) * num / (2.0 * den + 1.0);
        const double w2 = ww * ww;
        const double x = std::sqrt((1.0 - w2 * k) * (1.0 - w2 / k)) / (1.0 + w2);
        coef[i] = static_cast<float>((1.0 - x) / (1.0 + x));
    }
}

void HalfbandFilter::upsample(SignalBuffer& out, SignalBuffer& in, int frames) noexcept {
    in.addNoise();
    run<true>(*this, in, out, frames);
}

void HalfbandFilter::downsample(SignalBuffer& out, const SignalBuffer& in, int frames) noexcept {
    run<false>(*this, in, out, frames);
}

} // namespace tonegraph
