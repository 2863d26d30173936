#include "modules/audio/BiquadCascade.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace tonegraph {

void FilterSection::copyCoefficients(const FilterSection& source) noexcept {
    b0 = source.b0;
    b1 = source.b1;
    b2 = source.b2;
    a0 = source.a0;
    a1 = source.a1;
    a2 = source.a2;
    order = source.order;
}

bool FilterSection::sameCoefficients(const FilterSection& other) const noexcept {
    return b0 == other.b0 && b1 == other.b1 && b2 == other.b2 && a1 == other.a1 && a2 == other.a2;
}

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

void FilterSection::bilinear(double frequency, double sampleRate) noexcept {
    // s = d (1 - 1/z) / (1 + 1/z) with d = 1 / tan(pi f / fs): s = j exactly at frequency f.
    const double d = 1.0 / std::tan(std::numbers::pi * frequency / sampleRate);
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
    const double scale = 1.0 / a0;
    b0 *= scale;
    b1 *= scale;
    b2 *= scale;
    a1 *= scale;
    a2 *= scale;
    a0 = 1.0;
}

FilterSection peakingSection(double frequency, double gainDb, double q, double sampleRate) noexcept {
    // Bilinear transform of (s^2 + n s + 1) / (s^2 + e s + 1): the ratio n / e is the gain at the
    // centre, where s = j.
    const double k = std::tan(std::numbers::pi * frequency / sampleRate);
    double a = std::pow(10.0, gainDb / 20.0);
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
    const double a = std::pow(10.0, gainDb / 20.0);
    return a >= 1.0 ? ShelfGains{a, 1.0} : ShelfGains{1.0, 1.0 / a};
}

} // namespace

FilterSection lowShelfSection(double frequency, double gainDb, double sampleRate) noexcept {
    // Bilinear transform of (s^2 + sqrt(2v) s + v) / (s^2 + sqrt(2w) s + w): v / w at zero
    // frequency, 1 at the top.
    const double k = std::tan(std::numbers::pi * frequency / sampleRate);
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
    const double k = std::tan(std::numbers::pi * frequency / sampleRate);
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

// One section over n samples in transposed direct form II; src may equal dst. With kGlide the five
// coefficients step linearly from the section's values towards the target's.
template <bool kGlide>
void runSection(FilterSection& section, const FilterSection& target, const float* src, float* dst,
                int n) noexcept {
    float b0 = static_cast<float>(section.b0);
    float b1 = static_cast<float>(section.b1);
    float b2 = static_cast<float>(section.b2);
    float a1 = static_cast<float>(section.a1);
    float a2 = static_cast<float>(section.a2);
    float w1 = section.state1;
    float w2 = section.state2;
    float db0 = 0.0f;
    float db1 = 0.0f;
    float db2 = 0.0f;
    float da1 = 0.0f;
    float da2 = 0.0f;
    if constexpr (kGlide) {
        db0 = static_cast<float>((target.b0 - section.b0) / n);
        db1 = static_cast<float>((target.b1 - section.b1) / n);
        db2 = static_cast<float>((target.b2 - section.b2) / n);
        da1 = static_cast<float>((target.a1 - section.a1) / n);
        da2 = static_cast<float>((target.a2 - section.a2) / n);
    }
    for (int i = 0; i < n; ++i) {
        const float x = src[i];
        const float y = b0 * x + w1;
        dst[i] = y;
        // The products of x are ready before y, so only one multiply and one subtraction wait for
        // it: the recursion's latency is what bounds the speed of this loop.
        w1 = (b1 * x + w2) - a1 * y;
        w2 = b2 * x - a2 * y;
        if constexpr (kGlide) {
            b0 += db0;
            b1 += db1;
            b2 += db2;
            a1 += da1;
            a2 += da2;
        }
    }
    section.state1 = w1;
    section.state2 = w2;
    if constexpr (kGlide) {
        // The increments land on the targets up to their rounding; take the rest of the way at once
        // (a float accumulation would never close the last few ulps and would glide for ever).
        section.copyCoefficients(target);
    }
}

// Two channels through one section with shared coefficients: the same arithmetic as runSection
// for each, interleaved so that one channel's recursion fills the other's wait.
template <bool kGlide>
void runSectionPair(FilterSection& first, FilterSection& second, const FilterSection& target,
                    const float* srcA, float* dstA, const float* srcB, float* dstB, int n) noexcept {
    float b0 = static_cast<float>(first.b0);
    float b1 = static_cast<float>(first.b1);
    float b2 = static_cast<float>(first.b2);
    float a1 = static_cast<float>(first.a1);
    float a2 = static_cast<float>(first.a2);
    float w1a = first.state1;
    float w2a = first.state2;
    float w1b = second.state1;
    float w2b = second.state2;
    float db0 = 0.0f;
    float db1 = 0.0f;
    float db2 = 0.0f;
    float da1 = 0.0f;
    float da2 = 0.0f;
    if constexpr (kGlide) {
        db0 = static_cast<float>((target.b0 - first.b0) / n);
        db1 = static_cast<float>((target.b1 - first.b1) / n);
        db2 = static_cast<float>((target.b2 - first.b2) / n);
        da1 = static_cast<float>((target.a1 - first.a1) / n);
        da2 = static_cast<float>((target.a2 - first.a2) / n);
    }
    for (int i = 0; i < n; ++i) {
        const float xa = srcA[i];
        const float xb = srcB[i];
        const float ya = b0 * xa + w1a;
        const float yb = b0 * xb + w1b;
        dstA[i] = ya;
        dstB[i] = yb;
        w1a = (b1 * xa + w2a) - a1 * ya;
        w1b = (b1 * xb + w2b) - a1 * yb;
        w2a = b2 * xa - a2 * ya;
        w2b = b2 * xb - a2 * yb;
        if constexpr (kGlide) {
            b0 += db0;
            b1 += db1;
            b2 += db2;
            a1 += da1;
            a2 += da2;
        }
    }
    first.state1 = w1a;
    first.state2 = w2a;
    second.state1 = w1b;
    second.state2 = w2b;
    if constexpr (kGlide) {
        first.copyCoefficients(target);
        second.copyCoefficients(target);
    }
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
    const int used = count < 1 ? 1 : (count > kMaxSections ? kMaxSections : count);
    const float* src = in;
    for (int i = 0; i < used; ++i) {
        if (sections[i].sameCoefficients(targets[i])) {
            runSection<false>(sections[i], targets[i], src, out, n);
        } else {
            runSection<true>(sections[i], targets[i], src, out, n);
        }
        src = out;
    }
}

void BiquadCascade::processPair(BiquadCascade& first, BiquadCascade& second, const float* inFirst,
                                float* outFirst, const float* inSecond, float* outSecond, int n) noexcept {
    if (n <= 0) {
        return;
    }
    const int used = first.count < 1 ? 1 : (first.count > kMaxSections ? kMaxSections : first.count);
    bool alike = first.count == second.count;
    for (int i = 0; i < used && alike; ++i) {
        alike = first.sections[i].sameCoefficients(second.sections[i]) &&
                first.targets[i].sameCoefficients(second.targets[i]);
    }
    if (!alike) {
        first.process(inFirst, outFirst, n);
        second.process(inSecond, outSecond, n);
        return;
    }
    const float* srcA = inFirst;
    const float* srcB = inSecond;
    for (int i = 0; i < used; ++i) {
        FilterSection& a = first.sections[i];
        if (a.sameCoefficients(first.targets[i])) {
            runSectionPair<false>(a, second.sections[i], first.targets[i], srcA, outFirst, srcB, outSecond,
                                  n);
        } else {
            runSectionPair<true>(a, second.sections[i], first.targets[i], srcA, outFirst, srcB, outSecond, n);
        }
        srcA = outFirst;
        srcB = outSecond;
    }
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
