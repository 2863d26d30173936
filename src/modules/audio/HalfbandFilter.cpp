#include "modules/audio/HalfbandFilter.h"

#include "dsp/Maths.h"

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

// The designed filter (six sections) of two channels on the four lanes of one SSE register, for
// loops that run one or two filters side by side: lane 0 holds chain A of channel 0, lane 1 chain B,
// lanes 2 and 3 the same for channel 1. Every lane does exactly the scalar arithmetic of its chain.
// Frames travel as a frame (left, left, right, right) or as a pair of consecutive frames (left n,
// left n + 1, right n, right n + 1).
class HalfbandLanes {
public:
    static constexpr int kSections = 3; // per chain

    // Whether filter has the designed six sections, the only count this form runs.
    static bool fits(const HalfbandFilter& filter) noexcept { return filter.coefCount == 2 * kSections; }

    // Takes the coefficients and the memory of filter; without stereo, lanes 2 and 3 run on a copy
    // of channel 0.
    explicit HalfbandLanes(const HalfbandFilter& filter, bool stereo = true) noexcept {
        const float* c = filter.coef;
        const float* x0 = filter.prevInput;
        const float* y0 = filter.prevOutput;
        const float* x1 = filter.prevInput + (stereo ? HalfbandFilter::kMaxSections : 0);
        const float* y1 = filter.prevOutput + (stereo ? HalfbandFilter::kMaxSections : 0);
        for (int k = 0; k < kSections; ++k) {
            const int j = 2 * k;
            coef[k] = _mm_setr_ps(c[j], c[j + 1], c[j], c[j + 1]);
            x[k] = _mm_setr_ps(x0[j], x0[j + 1], x1[j], x1[j + 1]);
            y[k] = _mm_setr_ps(y0[j], y0[j + 1], y1[j], y1[j + 1]);
        }
    }

    // Gives the memory back to filter (channel 0 only without stereo).
    void storeTo(HalfbandFilter& filter, bool stereo = true) const noexcept {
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

    // Upsampling: one frame in, the pair of frames that replaces it out (both chains take the
    // frame; chain A gives the first output frame, chain B the second).
    __m128 upsample(__m128 frame) noexcept { return step(frame); }

    // Downsampling: one pair in, the frame that replaces it out, 0.5 (chain A + chain B) of each
    // channel (chain A takes the second frame of the pair, chain B the first).
    __m128 downsample(__m128 pair) noexcept {
        const __m128 s = step(_mm_shuffle_ps(pair, pair, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_mul_ps(_mm_set1_ps(0.5f), _mm_add_ps(s, _mm_shuffle_ps(s, s, _MM_SHUFFLE(2, 3, 0, 1))));
    }

    static __m128 frame(float left, float right) noexcept { return _mm_setr_ps(left, left, right, right); }
    // The first and the second frame of a pair.
    static __m128 firstFrame(__m128 pair) noexcept {
        return _mm_shuffle_ps(pair, pair, _MM_SHUFFLE(2, 2, 0, 0));
    }
    static __m128 secondFrame(__m128 pair) noexcept {
        return _mm_shuffle_ps(pair, pair, _MM_SHUFFLE(3, 3, 1, 1));
    }
    // Two frames as a pair.
    static __m128 pair(__m128 first, __m128 second) noexcept {
        const __m128 byFrame = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)); // l0 r0 l1 r1
        return _mm_shuffle_ps(byFrame, byFrame, _MM_SHUFFLE(3, 1, 2, 0));
    }
    // A pair from two frames of each of two channel arrays, and back.
    static __m128 loadPair(const float* left, const float* right) noexcept {
        const __m128 low = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(left));
        return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(right));
    }
    static void storePair(float* left, float* right, __m128 pair) noexcept {
        _mm_storel_pi(reinterpret_cast<__m64*>(left), pair);
        _mm_storeh_pi(reinterpret_cast<__m64*>(right), pair);
    }

private:
    // One sample through the three sections of every lane: the allPass section of the scalar
    // filter, t = (s - y) c + x, four lanes at a time.
    __m128 step(__m128 s) noexcept {
        for (int k = 0; k < kSections; ++k) {
            const __m128 t = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(s, y[k]), coef[k]), x[k]);
            x[k] = s;
            y[k] = t;
            s = t;
        }
        return s;
    }

    __m128 coef[kSections];
    __m128 x[kSections];
    __m128 y[kSections];
};

// The designed six sections of up to two channels in lane form; the lanes of a missing second
// channel run on a copy of channel 0 and are thrown away.
template <bool kUpsample>
void runSixSections(HalfbandFilter& filter, const SignalBuffer& in, SignalBuffer& out, bool stereo,
                    int frames) noexcept {
    HalfbandLanes lanes(filter, stereo);
    const float* in0 = in.channel[0];
    const float* in1 = stereo ? in.channel[1] : in.channel[0];
    float* out0 = out.channel[0];
    float* out1 = out.channel[1];
    for (int i = 0; i < frames; ++i) {
        if constexpr (kUpsample) {
            const __m128 pair = lanes.upsample(HalfbandLanes::frame(in0[i], in1[i]));
            _mm_storel_pi(reinterpret_cast<__m64*>(out0 + 2 * i), pair);
            if (stereo) {
                _mm_storeh_pi(reinterpret_cast<__m64*>(out1 + 2 * i), pair);
            }
        } else {
            const __m128 frame = lanes.downsample(HalfbandLanes::loadPair(in0 + 2 * i, in1 + 2 * i));
            out0[i] = _mm_cvtss_f32(frame);
            if (stereo) {
                out1[i] = _mm_cvtss_f32(_mm_movehl_ps(frame, frame));
            }
        }
    }
    lanes.storeTo(filter, stereo);
}

// Whether two filters can run as upsampleTwice and downsampleTwice do.
bool fitsTwice(const HalfbandFilter& first, const HalfbandFilter& second, const SignalBuffer& in,
               const SignalBuffer& middle) noexcept {
    return HalfbandLanes::fits(first) && HalfbandLanes::fits(second) && in.channelCount >= 2 &&
           middle.channelCount >= 2;
}

template <bool kUpsample>
void run(HalfbandFilter& filter, const SignalBuffer& in, SignalBuffer& out, int frames) noexcept {
    const int channels =
        in.channelCount < HalfbandFilter::kMaxChannels ? in.channelCount : HalfbandFilter::kMaxChannels;
    if (HalfbandLanes::fits(filter) && channels > 0) {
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
    const double k = maths::pow(maths::tan((1.0 - 2.0 * kTransition) * pi / 4.0), 2.0);
    const double s = maths::pow(1.0 - k * k, 0.25);
    const double e = 0.5 * (1.0 - s) / (1.0 + s);
    const double e4 = e * e * e * e;
    const double q = e * (1.0 + e4 * (2.0 + e4 * (15.0 + 150.0 * e4)));

    const double a = maths::pow(10.0, -kAttenuationDb * 0.05);
    const double p = a * a / (1.0 - a * a);
    int order = static_cast<int>(std::ceil(maths::log(p * p / 16.0) / maths::log(q)));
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
            const double term = sign * maths::pow(q, static_cast<double>(m) * (m + 1)) *
                                maths::sin((2 * m + 1) * c * pi / order);
            num += term;
            if (std::abs(term) <= kNegligible) {
                break;
            }
        }
        double den = 0.0;
        for (int m = 1; m < kMaxSeriesTerms; ++m) {
            const double sign = m % 2 == 0 ? 1.0 : -1.0;
            const double term =
                sign * maths::pow(q, static_cast<double>(m) * m) * maths::cos(2.0 * pi * m * c / order);
            den += term;
            if (std::abs(term) <= kNegligible) {
                break;
            }
        }
        const double ww = 2.0 * maths::pow(q, 0.25) * num / (2.0 * den + 1.0);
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
    if (!fitsTwice(first, second, in, middle)) {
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
    // One frame in: the first filter's step gives a pair of frames, each of which takes a step of
    // the second. The second filter's recursion does not wait for the first's, so the processor
    // overlaps them.
    HalfbandLanes up1(first);
    HalfbandLanes up2(second);
    const float* in0 = in.channel[0];
    const float* in1 = in.channel[1];
    float* middle0 = middle.channel[0];
    float* middle1 = middle.channel[1];
    float* out0 = out.channel[0];
    float* out1 = out.channel[1];
    for (int i = 0; i < frames; ++i) {
        const __m128 doubled = _mm_add_ps(up1.upsample(HalfbandLanes::frame(in0[i], in1[i])),
                                          HalfbandLanes::loadPair(middle0 + 2 * i, middle1 + 2 * i));
        HalfbandLanes::storePair(middle0 + 2 * i, middle1 + 2 * i, doubled);
        const __m128 early = up2.upsample(HalfbandLanes::firstFrame(doubled));
        const __m128 late = up2.upsample(HalfbandLanes::secondFrame(doubled));
        _mm_storeu_ps(out0 + 4 * i, _mm_movelh_ps(early, late));
        _mm_storeu_ps(out1 + 4 * i, _mm_movehl_ps(late, early));
    }
    up1.storeTo(first);
    up2.storeTo(second);
}

void HalfbandFilter::downsampleTwice(HalfbandFilter& first, HalfbandFilter& second, SignalBuffer& out,
                                     SignalBuffer& middle, const SignalBuffer& in, int frames) noexcept {
    if (!fitsTwice(first, second, in, middle)) {
        first.downsample(middle, in, 2 * frames);
        second.downsample(out, middle, frames);
        return;
    }
    // Four frames in: two steps of the first filter give two middle frames, one step of the
    // second the output frame; the two recursions overlap as in upsampleTwice.
    HalfbandLanes down1(first);
    HalfbandLanes down2(second);
    const float* in0 = in.channel[0];
    const float* in1 = in.channel[1];
    float* middle0 = middle.channel[0];
    float* middle1 = middle.channel[1];
    float* out0 = out.channel[0];
    float* out1 = out.channel[1];
    for (int i = 0; i < frames; ++i) {
        const __m128 left = _mm_loadu_ps(in0 + 4 * i);
        const __m128 right = _mm_loadu_ps(in1 + 4 * i);
        const __m128 early = down1.downsample(_mm_movelh_ps(left, right));
        const __m128 late = down1.downsample(_mm_movehl_ps(right, left));
        const __m128 halved = HalfbandLanes::pair(early, late);
        HalfbandLanes::storePair(middle0 + 2 * i, middle1 + 2 * i, halved);
        const __m128 frame = down2.downsample(halved);
        out0[i] = _mm_cvtss_f32(frame);
        out1[i] = _mm_cvtss_f32(_mm_movehl_ps(frame, frame));
    }
    down1.storeTo(first);
    down2.storeTo(second);
}

} // namespace tonegraph
