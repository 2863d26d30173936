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
constexpr int kLaneSections = 3; // sections per chain
constexpr int kLaneDesign = 2 * kLaneSections;

bool fitsLanes(const HalfbandFilter& filter) noexcept {
    return filter.coefCount == kLaneDesign;
}

// Whether two filters can share one set of lane coefficients (every designed filter can).
bool sameLaneDesign(const HalfbandFilter& a, const HalfbandFilter& b) noexcept {
    if (!fitsLanes(a) || !fitsLanes(b)) {
        return false;
    }
    for (int j = 0; j < kLaneDesign; ++j) {
        if (a.coef[j] != b.coef[j]) {
            return false;
        }
    }
    return true;
}

struct LaneCoefficients {
    explicit LaneCoefficients(const HalfbandFilter& filter) noexcept {
        const float* c = filter.coef;
        for (int k = 0; k < kLaneSections; ++k) {
            lanes[k] = _mm_setr_ps(c[2 * k], c[2 * k + 1], c[2 * k], c[2 * k + 1]);
        }
    }
    __m128 lanes[kLaneSections];
};

// The memory of one filter's six sections in lane layout, taken from the filter and given back.
struct LaneState {
    LaneState(const HalfbandFilter& filter, bool stereo) noexcept {
        const float* x0 = filter.prevInput;
        const float* y0 = filter.prevOutput;
        const float* x1 = filter.prevInput + (stereo ? HalfbandFilter::kMaxSections : 0);
        const float* y1 = filter.prevOutput + (stereo ? HalfbandFilter::kMaxSections : 0);
        for (int k = 0; k < kLaneSections; ++k) {
            const int j = 2 * k;
            x[k] = _mm_setr_ps(x0[j], x0[j + 1], x1[j], x1[j + 1]);
            y[k] = _mm_setr_ps(y0[j], y0[j + 1], y1[j], y1[j + 1]);
        }
    }

    void storeTo(HalfbandFilter& filter, bool stereo) const noexcept {
        const int channels = stereo ? 2 : 1;
        for (int k = 0; k < kLaneSections; ++k) {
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

    // One sample through the three sections of every lane: s holds the four chains' inputs, the
    // result their outputs. Each section is allPass above, four lanes at a time.
    __m128 step(__m128 s, const LaneCoefficients& coef) noexcept {
        for (int k = 0; k < kLaneSections; ++k) {
            const __m128 t = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(s, y[k]), coef.lanes[k]), x[k]);
            x[k] = s;
            y[k] = t;
            s = t;
        }
        return s;
    }

    __m128 x[kLaneSections];
    __m128 y[kLaneSections];
};

// (a, a, b, b): both chains of each channel fed the same sample, as the upsampler does.
inline __m128 sameForBothChains(float a, float b) noexcept {
    return _mm_setr_ps(a, a, b, b);
}

// (in0[1], in0[0], in1[1], in1[0]): the downsampler feeds chain A the odd frame, chain B the even.
inline __m128 oddEvenPairs(const float* in0, const float* in1) noexcept {
    return _mm_setr_ps(in0[1], in0[0], in1[1], in1[0]);
}

// 0.5 (chain A + chain B) of channel 0 in lanes 0 and 1, of channel 1 in lanes 2 and 3.
inline __m128 chainAverage(__m128 s) noexcept {
    return _mm_mul_ps(_mm_set1_ps(0.5f), _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1))));
}

// (p0[0], p0[1], p1[0], p1[1]) and back: two consecutive frames of both channels.
inline __m128 loadFramePairs(const float* p0, const float* p1) noexcept {
    const __m128 low = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p0));
    return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(p1));
}

inline void storeFramePairs(float* p0, float* p1, __m128 v) noexcept {
    _mm_storel_pi(reinterpret_cast<__m64*>(p0), v);
    _mm_storeh_pi(reinterpret_cast<__m64*>(p1), v);
}

template <bool kUpsample>
void runSixSections(HalfbandFilter& filter, const SignalBuffer& in, SignalBuffer& out, bool stereo,
                    int frames) noexcept {
    const LaneCoefficients coef(filter);
    LaneState state(filter, stereo);
    const float* in0 = in.channel[0];
    const float* in1 = stereo ? in.channel[1] : in.channel[0];
    float* out0 = out.channel[0];
    float* out1 = out.channel[1];
    for (int i = 0; i < frames; ++i) {
        if constexpr (kUpsample) {
            const __m128 s = state.step(sameForBothChains(in0[i], in1[i]), coef);
            _mm_storel_pi(reinterpret_cast<__m64*>(out0 + 2 * i), s);
            if (stereo) {
                _mm_storeh_pi(reinterpret_cast<__m64*>(out1 + 2 * i), s);
            }
        } else {
            const __m128 average = chainAverage(state.step(oddEvenPairs(in0 + 2 * i, in1 + 2 * i), coef));
            out0[i] = _mm_cvtss_f32(average);
            if (stereo) {
                out1[i] = _mm_cvtss_f32(_mm_movehl_ps(average, average));
            }
        }
    }
    state.storeTo(filter, stereo);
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

void HalfbandFilter::upsampleTwice(HalfbandFilter& first, HalfbandFilter& second, SignalBuffer& out,
                                   SignalBuffer& middle, SignalBuffer& in, int frames) noexcept {
    if (!sameLaneDesign(first, second) || in.channelCount < 2 || middle.channelCount < 2) {
        first.upsample(middle, in, frames);
        second.upsample(out, middle, 2 * frames);
        return;
    }
    in.addNoise();
    // The second upsampler would dither middle after the first has filled it. Dither added to a
    // cleared buffer leaves the noise values themselves (none is zero), drawn from middle's seed
    // just as then; the loop adds them where the first filter's samples come out.
    middle.clear();
    middle.addNoise();
    // One frame in: the first filter's step gives two frames of both channels, each of which
    // takes a step of the second. The second filter's recursion does not wait for the first's,
    // so the processor overlaps them.
    const LaneCoefficients coef(first);
    LaneState up1(first, true);
    LaneState up2(second, true);
    const float* in0 = in.channel[0];
    const float* in1 = in.channel[1];
    float* middle0 = middle.channel[0];
    float* middle1 = middle.channel[1];
    float* out0 = out.channel[0];
    float* out1 = out.channel[1];
    for (int i = 0; i < frames; ++i) {
        const __m128 doubled = up1.step(sameForBothChains(in0[i], in1[i]), coef);
        const __m128 dithered = _mm_add_ps(doubled, loadFramePairs(middle0 + 2 * i, middle1 + 2 * i));
        storeFramePairs(middle0 + 2 * i, middle1 + 2 * i, dithered);
        const __m128 even = up2.step(_mm_shuffle_ps(dithered, dithered, _MM_SHUFFLE(2, 2, 0, 0)), coef);
        const __m128 odd = up2.step(_mm_shuffle_ps(dithered, dithered, _MM_SHUFFLE(3, 3, 1, 1)), coef);
        _mm_storeu_ps(out0 + 4 * i, _mm_movelh_ps(even, odd));
        _mm_storeu_ps(out1 + 4 * i, _mm_movehl_ps(odd, even));
    }
    up1.storeTo(first, true);
    up2.storeTo(second, true);
}

void HalfbandFilter::downsampleTwice(HalfbandFilter& first, HalfbandFilter& second, SignalBuffer& out,
                                     SignalBuffer& middle, const SignalBuffer& in, int frames) noexcept {
    if (!sameLaneDesign(first, second) || in.channelCount < 2 || middle.channelCount < 2) {
        first.downsample(middle, in, 2 * frames);
        second.downsample(out, middle, frames);
        return;
    }
    // Four frames in: two steps of the first filter give two middle frames of both channels, one
    // step of the second the output frame; the two recursions overlap as in upsampleTwice.
    const LaneCoefficients coef(first);
    LaneState down1(first, true);
    LaneState down2(second, true);
    const float* in0 = in.channel[0];
    const float* in1 = in.channel[1];
    float* middle0 = middle.channel[0];
    float* middle1 = middle.channel[1];
    float* out0 = out.channel[0];
    float* out1 = out.channel[1];
    for (int i = 0; i < frames; ++i) {
        const __m128 left = _mm_loadu_ps(in0 + 4 * i);
        const __m128 right = _mm_loadu_ps(in1 + 4 * i);
        // Lanes as oddEvenPairs: (in0[1], in0[0], in1[1], in1[0]) and the same for frames 2, 3.
        const __m128 even =
            chainAverage(down1.step(_mm_shuffle_ps(left, right, _MM_SHUFFLE(0, 1, 0, 1)), coef));
        const __m128 odd =
            chainAverage(down1.step(_mm_shuffle_ps(left, right, _MM_SHUFFLE(2, 3, 2, 3)), coef));
        const __m128 middleLeft = _mm_unpacklo_ps(even, odd);
        const __m128 middleRight = _mm_unpackhi_ps(even, odd);
        _mm_storel_pi(reinterpret_cast<__m64*>(middle0 + 2 * i), middleLeft);
        _mm_storel_pi(reinterpret_cast<__m64*>(middle1 + 2 * i), middleRight);
        const __m128 average =
            chainAverage(down2.step(_mm_shuffle_ps(middleLeft, middleRight, _MM_SHUFFLE(0, 1, 0, 1)), coef));
        out0[i] = _mm_cvtss_f32(average);
        out1[i] = _mm_cvtss_f32(_mm_movehl_ps(average, average));
    }
    down1.storeTo(first, true);
    down2.storeTo(second, true);
}

} // namespace tonegraph
