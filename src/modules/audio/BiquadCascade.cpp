#include "modules/audio/BiquadCascade.h"

#include "dsp/Maths.h"

#include <cmath>
#include <numbers>
#include <utility>

#include <emmintrin.h>

namespace tonegraph {

void FilterSection::toHighPass() noexcept {
    // H(1/s): multiplying through by s^order reverses each polynomial.
    if (order == 1) {
        std::swap(b0, b1);
        std::swap(a0, a1);
    } else {
        std::swap(b0, b2);
        std::swap(a0, a2);
    }
}

double prewarp(double frequency, double sampleRate) noexcept {
    return maths::tan(std::numbers::pi * frequency / sampleRate);
}

void FilterSection::bilinear(double frequency, double sampleRate) noexcept {
    bilinearCotangent(1.0 / prewarp(frequency, sampleRate));
}

void FilterSection::bilinearCotangent(double cotangent) noexcept {
    // s = d (1 - 1/z) / (1 + 1/z) with d = 1 / tan(pi f / fs): s = j exactly at frequency f.
    const double d = cotangent;
    if (order == 1) {
        // Kept first order: through the second-order formulas a first-order section would gain a
        // pole at z = -1 cancelled by a zero there, which float rounding can leave just outside the
        // unit circle.
        const double scale = 1.0 / (a0 + a1 * d);
        const double nb0 = (b0 + b1 * d) * scale;
        const double nb1 = (b0 - b1 * d) * scale;
        const double na1 = (a0 - a1 * d) * scale;
        b0 = nb0;
        b1 = nb1;
        b2 = 0.0;
        a0 = 1.0;
        a1 = na1;
        a2 = 0.0;
        return;
    }
    const double d2 = d * d;
    const double scale = 1.0 / (a0 + a1 * d + a2 * d2);
    const double nb0 = (b0 + b1 * d + b2 * d2) * scale;
    const double nb1 = 2.0 * (b0 - b2 * d2) * scale;
    const double nb2 = (b0 - b1 * d + b2 * d2) * scale;
    const double na1 = 2.0 * (a0 - a2 * d2) * scale;
    const double na2 = (a0 - a1 * d + a2 * d2) * scale;
    b0 = nb0;
    b1 = nb1;
    b2 = nb2;
    a0 = 1.0;
    a1 = na1;
    a2 = na2;
}

void FilterSection::normalise() noexcept {
    if (a0 == 1.0) {
        // Dividing by 1 would change no value: the bilinear transform's sections skip the divisions.
        return;
    }
    const double scale = 1.0 / a0;
    b0 *= scale;
    b1 *= scale;
    b2 *= scale;
    a1 *= scale;
    a2 *= scale;
    a0 = 1.0;
}

FilterSection peakingSection(double frequency, double gainDb, double q, double sampleRate) noexcept {
    return peakingSectionPrewarped(prewarp(frequency, sampleRate), gainDb, maths::pow(10.0, gainDb / 20.0),
                                   q);
}

FilterSection peakingSectionPrewarped(double warped, double gainDb, double level, double q) noexcept {
    // Bilinear transform of (s^2 + n s + 1) / (s^2 + e s + 1): the ratio n / e is the gain at the
    // centre, where s = j.
    const double k = warped;
    double a = level;
    if (a < 1.0) {
        a = 1.0 / a;
    }
    const double n = gainDb >= 0.0 ? a / q : 1.0 / q;
    const double e = gainDb >= 0.0 ? 1.0 / q : a / q;
    const double k2 = k * k;
    FilterSection section;
    section.b0 = 1.0 + n * k + k2;
    section.b1 = 2.0 * (k2 - 1.0);
    section.b2 = 1.0 - n * k + k2;
    section.a0 = 1.0 + e * k + k2;
    section.a1 = 2.0 * (k2 - 1.0);
    section.a2 = 1.0 - e * k + k2;
    section.normalise();
    return section;
}

namespace {

// Shelf gain split into numerator and denominator factors: a boost sits in the numerator (v), a
// cut in the denominator (w), so both stay minimum phase.
struct ShelfGains {
    double v;
    double w;
};

ShelfGains shelfGains(double gainDb) noexcept {
    const double a = maths::pow(10.0, gainDb / 20.0);
    return a >= 1.0 ? ShelfGains{a, 1.0} : ShelfGains{1.0, 1.0 / a};
}

} // namespace

FilterSection lowShelfSection(double frequency, double gainDb, double sampleRate) noexcept {
    // Bilinear transform of (s^2 + sqrt(2v) s + v) / (s^2 + sqrt(2w) s + w): v / w at zero
    // frequency, 1 at the top.
    const double k = maths::tan(std::numbers::pi * frequency / sampleRate);
    const ShelfGains g = shelfGains(gainDb);
    const double rootV = std::sqrt(2.0 * g.v);
    const double rootW = std::sqrt(2.0 * g.w);
    const double k2 = k * k;
    FilterSection section;
    section.b0 = 1.0 + rootV * k + g.v * k2;
    section.b1 = 2.0 * (g.v * k2 - 1.0);
    section.b2 = 1.0 - rootV * k + g.v * k2;
    section.a0 = 1.0 + rootW * k + g.w * k2;
    section.a1 = 2.0 * (g.w * k2 - 1.0);
    section.a2 = 1.0 - rootW * k + g.w * k2;
    section.normalise();
    return section;
}

FilterSection highShelfSection(double frequency, double gainDb, double sampleRate) noexcept {
    // Bilinear transform of (v s^2 + sqrt(2v) s + 1) / (w s^2 + sqrt(2w) s + 1): 1 at zero
    // frequency, v / w at the top.
    const double k = maths::tan(std::numbers::pi * frequency / sampleRate);
    const ShelfGains g = shelfGains(gainDb);
    const double rootV = std::sqrt(2.0 * g.v);
    const double rootW = std::sqrt(2.0 * g.w);
    const double k2 = k * k;
    const double numeratorScale = 1.0 / (g.w + rootW * k + k2);
    const double denominatorScale = 1.0 / (1.0 + std::sqrt(2.0 / g.w) * k + k2 / g.w);
    FilterSection section;
    section.b0 = (g.v + rootV * k + k2) * numeratorScale;
    section.b1 = 2.0 * (k2 - g.v) * numeratorScale;
    section.b2 = (g.v - rootV * k + k2) * numeratorScale;
    section.a0 = 1.0;
    section.a1 = 2.0 * (k2 / g.w - 1.0) * denominatorScale;
    section.a2 = (1.0 - std::sqrt(2.0 / g.w) * k + k2 / g.w) * denominatorScale;
    return section;
}

namespace {

// The channels filtered alike, side by side in one SSE register: channel c in lane c (the lanes
// beyond kChannels carry zeros along). Each operator acts on every lane alone and gives exactly
// the single-precision result of the scalar operation, so a stereo pair filtered in the lanes is
// bit for bit the two channels filtered one after the other, in about the time of one. A single
// channel takes the same path: the explicit register operations keep the compiler from packing
// independent sections into shared registers, whose shuffles would lengthen the recursions.
template <int kChannels> struct SseLanes { __m128 lanes; };

template <int kChannels>
inline SseLanes<kChannels> operator+(SseLanes<kChannels> a, SseLanes<kChannels> b) noexcept {
    return {_mm_add_ps(a.lanes, b.lanes)};
}
template <int kChannels>
inline SseLanes<kChannels> operator-(SseLanes<kChannels> a, SseLanes<kChannels> b) noexcept {
    return {_mm_sub_ps(a.lanes, b.lanes)};
}
template <int kChannels>
inline SseLanes<kChannels> operator*(SseLanes<kChannels> a, SseLanes<kChannels> b) noexcept {
    return {_mm_mul_ps(a.lanes, b.lanes)};
}
template <int kChannels>
inline SseLanes<kChannels>& operator+=(SseLanes<kChannels>& a, SseLanes<kChannels> b) noexcept {
    a = a + b;
    return a;
}

using MonoLanes = SseLanes<1>;
using StereoLanes = SseLanes<2>;

// How runCascade moves values between the channels and the lanes: values[c] and channels[c][i]
// belong to channel c.
template <typename Lanes> struct LaneAccess;

template <> struct LaneAccess<MonoLanes> {
    static constexpr int kChannels = 1;
    static MonoLanes broadcast(float value) noexcept { return {_mm_set1_ps(value)}; }
    static MonoLanes gather(const float* values) noexcept { return {_mm_load_ss(values)}; }
    static void scatter(MonoLanes lanes, float* values) noexcept { _mm_store_ss(values, lanes.lanes); }
    static MonoLanes load(const float* const* channels, int i) noexcept {
        return {_mm_load_ss(channels[0] + i)};
    }
    static void store(MonoLanes lanes, float* const* channels, int i) noexcept {
        _mm_store_ss(channels[0] + i, lanes.lanes);
    }
};

template <> struct LaneAccess<StereoLanes> {
    static constexpr int kChannels = 2;
    static StereoLanes broadcast(float value) noexcept { return {_mm_set1_ps(value)}; }
    static StereoLanes gather(const float* values) noexcept {
        return {_mm_setr_ps(values[0], values[1], 0.0f, 0.0f)};
    }
    static void scatter(StereoLanes lanes, float* values) noexcept {
        _mm_store_ss(values, lanes.lanes);
        _mm_store_ss(values + 1, _mm_shuffle_ps(lanes.lanes, lanes.lanes, _MM_SHUFFLE(1, 1, 1, 1)));
    }
    static StereoLanes load(const float* const* channels, int i) noexcept {
        return {_mm_unpacklo_ps(_mm_load_ss(channels[0] + i), _mm_load_ss(channels[1] + i))};
    }
    static void store(StereoLanes lanes, float* const* channels, int i) noexcept {
        _mm_store_ss(channels[0] + i, lanes.lanes);
        _mm_store_ss(channels[1] + i, _mm_shuffle_ps(lanes.lanes, lanes.lanes, _MM_SHUFFLE(1, 1, 1, 1)));
    }
};

// (to - from) / n of two coefficients, rounded to float: one SSE2 subtraction and one division
// serve both, each lane giving exactly the scalar result.
inline void glideSteps(double toFirst, double fromFirst, double toSecond, double fromSecond, double n,
                       float& first, float& second) noexcept {
    const __m128d difference = _mm_sub_pd(_mm_setr_pd(toFirst, toSecond), _mm_setr_pd(fromFirst, fromSecond));
    alignas(16) float steps[4];
    _mm_store_ps(steps, _mm_cvtpd_ps(_mm_div_pd(difference, _mm_set1_pd(n))));
    first = steps[0];
    second = steps[1];
}

// All kCount sections in one pass, sample by sample, over the channels held in Lanes (the
// coefficients and targets of the first channel's sections serve every channel), in transposed
// direct form II; src may equal dst. With kGlide, each section whose coefficients differ from its
// target's steps its five coefficients linearly from their values towards the target's; without,
// the caller has checked that none differs. With kRamp, each output sample is multiplied by the
// ramp's gain, which then steps. Running the sections together lets their recursions overlap
// instead of waiting for each other one block at a time; each value's arithmetic is that of one
// section alone.
template <int kCount, bool kGlide, bool kRamp, typename Lanes>
void runCascade(FilterSection* const* sections, const FilterSection* targets, const float* const* src,
                float* const* dst, int n, BiquadCascade::GainRamp* ramp) noexcept {
    using Access = LaneAccess<Lanes>;
    constexpr int kChannels = Access::kChannels;
    Lanes b0[kCount];
    Lanes b1[kCount];
    Lanes b2[kCount];
    Lanes a1[kCount];
    Lanes a2[kCount];
    Lanes db0[kCount];
    Lanes db1[kCount];
    Lanes db2[kCount];
    Lanes da1[kCount];
    Lanes da2[kCount];
    bool glide[kCount];
    Lanes w1[kCount];
    Lanes w2[kCount];
    for (int k = 0; k < kCount; ++k) {
        const FilterSection& section = sections[0][k];
        const FilterSection& target = targets[k];
        glide[k] = kGlide && !section.sameCoefficients(target);
        b0[k] = Access::broadcast(static_cast<float>(section.b0));
        b1[k] = Access::broadcast(static_cast<float>(section.b1));
        b2[k] = Access::broadcast(static_cast<float>(section.b2));
        a1[k] = Access::broadcast(static_cast<float>(section.a1));
        a2[k] = Access::broadcast(static_cast<float>(section.a2));
        float step[5] = {};
        if (glide[k]) {
            glideSteps(target.b0, section.b0, target.b1, section.b1, n, step[0], step[1]);
            glideSteps(target.b2, section.b2, target.a1, section.a1, n, step[2], step[3]);
            step[4] = static_cast<float>((target.a2 - section.a2) / n);
        }
        db0[k] = Access::broadcast(step[0]);
        db1[k] = Access::broadcast(step[1]);
        db2[k] = Access::broadcast(step[2]);
        da1[k] = Access::broadcast(step[3]);
        da2[k] = Access::broadcast(step[4]);
        float state1[kChannels];
        float state2[kChannels];
        for (int c = 0; c < kChannels; ++c) {
            state1[c] = sections[c][k].state1;
            state2[c] = sections[c][k].state2;
        }
        w1[k] = Access::gather(state1);
        w2[k] = Access::gather(state2);
    }
    Lanes gain{};
    Lanes gainStep{};
    if constexpr (kRamp) {
        gain = Access::broadcast(ramp->value);
        gainStep = Access::broadcast(ramp->step);
    }
    for (int i = 0; i < n; ++i) {
        Lanes x = Access::load(src, i);
#pragma GCC unroll 5
        for (int k = 0; k < kCount; ++k) {
            const Lanes y = b0[k] * x + w1[k];
            // The products of x are ready before y, so only one multiply and one subtraction
            // wait for it.
            w1[k] = (b1[k] * x + w2[k]) - a1[k] * y;
            w2[k] = b2[k] * x - a2[k] * y;
            x = y;
            if (glide[k]) {
                b0[k] += db0[k];
                b1[k] += db1[k];
                b2[k] += db2[k];
                a1[k] += da1[k];
                a2[k] += da2[k];
            }
        }
        if constexpr (kRamp) {
            // The recursions leave time to spare for the gain: scaling here saves a second pass.
            x = gain * x;
            gain += gainStep;
        }
        Access::store(x, dst, i);
    }
    if constexpr (kRamp) {
        float gains[kChannels];
        Access::scatter(gain, gains);
        ramp->value = gains[0];
    }
    for (int k = 0; k < kCount; ++k) {
        float state1[kChannels];
        float state2[kChannels];
        Access::scatter(w1[k], state1);
        Access::scatter(w2[k], state2);
        for (int c = 0; c < kChannels; ++c) {
            sections[c][k].state1 = state1[c];
            sections[c][k].state2 = state2[c];
            if (glide[k]) {
                sections[c][k].copyCoefficients(targets[k]);
            }
        }
    }
}

// True when some section in use differs from its target, so a call glides.
bool anyGlide(const FilterSection* sections, const FilterSection* targets, int count) noexcept {
    for (int k = 0; k < count; ++k) {
        if (!sections[k].sameCoefficients(targets[k])) {
            return true;
        }
    }
    return false;
}

template <int kCount, bool kRamp, typename Lanes>
void runCascadeOf(FilterSection* const* sections, const FilterSection* targets, const float* const* src,
                  float* const* dst, int n, BiquadCascade::GainRamp* ramp) noexcept {
    // A cascade at rest, the common case, needs no coefficient steps in its loop.
    if (anyGlide(sections[0], targets, kCount)) {
        runCascade<kCount, true, kRamp, Lanes>(sections, targets, src, dst, n, ramp);
    } else {
        runCascade<kCount, false, kRamp, Lanes>(sections, targets, src, dst, n, ramp);
    }
}

template <bool kRamp, typename Lanes>
void runCascadeOf(int count, FilterSection* const* sections, const FilterSection* targets,
                  const float* const* src, float* const* dst, int n, BiquadCascade::GainRamp* ramp) noexcept {
    switch (count) {
    case 1:
        runCascadeOf<1, kRamp, Lanes>(sections, targets, src, dst, n, ramp);
        break;
    case 2:
        runCascadeOf<2, kRamp, Lanes>(sections, targets, src, dst, n, ramp);
        break;
    case 3:
        runCascadeOf<3, kRamp, Lanes>(sections, targets, src, dst, n, ramp);
        break;
    case 4:
        runCascadeOf<4, kRamp, Lanes>(sections, targets, src, dst, n, ramp);
        break;
    default:
        runCascadeOf<5, kRamp, Lanes>(sections, targets, src, dst, n, ramp);
        break;
    }
}

// Whether two cascades hold the same count, coefficients and targets, so that one pass can filter
// both.
bool designedAlike(const BiquadCascade& first, const BiquadCascade& second, int used) noexcept {
    if (first.count != second.count) {
        return false;
    }
    for (int i = 0; i < used; ++i) {
        if (!first.sections[i].sameCoefficients(second.sections[i]) ||
            !first.targets[i].sameCoefficients(second.targets[i])) {
            return false;
        }
    }
    return true;
}

// The number of sections a cascade runs: its count held within 1..kMaxSections.
int sectionsInUse(const BiquadCascade& cascade) noexcept {
    return cascade.count < 1
               ? 1
               : (cascade.count > BiquadCascade::kMaxSections ? BiquadCascade::kMaxSections : cascade.count);
}

} // namespace

void BiquadCascade::clearState() noexcept {
    for (FilterSection& section : sections) {
        section.state1 = 0.0f;
        section.state2 = 0.0f;
    }
}

void BiquadCascade::process(const float* in, float* out, int n) noexcept {
    if (n <= 0) {
        return;
    }
    FilterSection* const channelSections[1] = {sections};
    const float* const src[1] = {in};
    float* const dst[1] = {out};
    runCascadeOf<false, MonoLanes>(sectionsInUse(*this), channelSections, targets, src, dst, n, nullptr);
}

void BiquadCascade::processPair(BiquadCascade& first, BiquadCascade& second, const float* inFirst,
                                float* outFirst, const float* inSecond, float* outSecond, int n) noexcept {
    if (n <= 0) {
        return;
    }
    const int used = sectionsInUse(first);
    if (!designedAlike(first, second, used)) {
        first.process(inFirst, outFirst, n);
        second.process(inSecond, outSecond, n);
        return;
    }
    FilterSection* const channelSections[2] = {first.sections, second.sections};
    const float* const src[2] = {inFirst, inSecond};
    float* const dst[2] = {outFirst, outSecond};
    runCascadeOf<false, StereoLanes>(used, channelSections, first.targets, src, dst, n, nullptr);
}

void BiquadCascade::processPair(BiquadCascade& first, BiquadCascade& second, const float* inFirst,
                                float* outFirst, const float* inSecond, float* outSecond, int n,
                                GainRamp& ramp) noexcept {
    if (n <= 0) {
        return;
    }
    const int used = sectionsInUse(first);
    if (!designedAlike(first, second, used)) {
        first.process(inFirst, outFirst, n);
        second.process(inSecond, outSecond, n);
        float gain = ramp.value;
        for (int i = 0; i < n; ++i) {
            outFirst[i] = gain * outFirst[i];
            outSecond[i] = gain * outSecond[i];
            gain += ramp.step;
        }
        ramp.value = gain;
        return;
    }
    FilterSection* const channelSections[2] = {first.sections, second.sections};
    const float* const src[2] = {inFirst, inSecond};
    float* const dst[2] = {outFirst, outSecond};
    runCascadeOf<true, StereoLanes>(used, channelSections, first.targets, src, dst, n, &ramp);
}

void BiquadCascade::copyDesignFrom(const BiquadCascade& source) noexcept {
    count = source.count;
    for (int i = 0; i < kMaxSections && i < source.count; ++i) {
        // Targets first: source may be this cascade.
        targets[i].copyCoefficients(source.sections[i]);
        sections[i].copyCoefficients(source.sections[i]);
    }
}

} // namespace tonegraph
