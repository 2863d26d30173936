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

// All kCount sections in one pass, sample by sample, for kChannels channels filtered alike (the
// coefficients and targets of sections[0] serve every channel), in transposed direct form II; src
// may equal dst. A gliding section steps its five coefficients linearly from its values towards the
// target's. Running the sections and channels together lets their recursions overlap instead of
// waiting for each other one block at a time; each value's arithmetic is that of one section alone.
template <int kCount, int kChannels>
void runCascade(FilterSection* const* sections, const FilterSection* targets, const float* const* src,
                float* const* dst, int n) noexcept {
    float b0[kCount];
    float b1[kCount];
    float b2[kCount];
    float a1[kCount];
    float a2[kCount];
    float db0[kCount];
    float db1[kCount];
    float db2[kCount];
    float da1[kCount];
    float da2[kCount];
    bool glide[kCount];
    float w1[kChannels][kCount];
    float w2[kChannels][kCount];
    for (int k = 0; k < kCount; ++k) {
        const FilterSection& section = sections[0][k];
        const FilterSection& target = targets[k];
        glide[k] = !section.sameCoefficients(target);
        b0[k] = static_cast<float>(section.b0);
        b1[k] = static_cast<float>(section.b1);
        b2[k] = static_cast<float>(section.b2);
        a1[k] = static_cast<float>(section.a1);
        a2[k] = static_cast<float>(section.a2);
        db0[k] = 0.0f;
        db1[k] = 0.0f;
        db2[k] = 0.0f;
        da1[k] = 0.0f;
        da2[k] = 0.0f;
        if (glide[k]) {
            db0[k] = static_cast<float>((target.b0 - section.b0) / n);
            db1[k] = static_cast<float>((target.b1 - section.b1) / n);
            db2[k] = static_cast<float>((target.b2 - section.b2) / n);
            da1[k] = static_cast<float>((target.a1 - section.a1) / n);
            da2[k] = static_cast<float>((target.a2 - section.a2) / n);
        }
        for (int c = 0; c < kChannels; ++c) {
            w1[c][k] = sections[c][k].state1;
            w2[c][k] = sections[c][k].state2;
        }
    }
    for (int i = 0; i < n; ++i) {
        float x[kChannels];
        for (int c = 0; c < kChannels; ++c) {
            x[c] = src[c][i];
        }
#pragma GCC unroll 5
        for (int k = 0; k < kCount; ++k) {
            for (int c = 0; c < kChannels; ++c) {
                const float y = b0[k] * x[c] + w1[c][k];
                // The products of x are ready before y, so only one multiply and one subtraction
                // wait for it.
                w1[c][k] = (b1[k] * x[c] + w2[c][k]) - a1[k] * y;
                w2[c][k] = b2[k] * x[c] - a2[k] * y;
                x[c] = y;
            }
            if (glide[k]) {
                b0[k] += db0[k];
                b1[k] += db1[k];
                b2[k] += db2[k];
                a1[k] += da1[k];
                a2[k] += da2[k];
            }
        }
        for (int c = 0; c < kChannels; ++c) {
            dst[c][i] = x[c];
        }
    }
    for (int k = 0; k < kCount; ++k) {
        for (int c = 0; c < kChannels; ++c) {
            sections[c][k].state1 = w1[c][k];
            sections[c][k].state2 = w2[c][k];
            if (glide[k]) {
                sections[c][k].copyCoefficients(targets[k]);
            }
        }
    }
}

template <int kChannels>
void runCascadeOf(int count, FilterSection* const* sections, const FilterSection* targets,
                  const float* const* src, float* const* dst, int n) noexcept {
    switch (count) {
    case 1:
        runCascade<1, kChannels>(sections, targets, src, dst, n);
        break;
    case 2:
        runCascade<2, kChannels>(sections, targets, src, dst, n);
        break;
    case 3:
        runCascade<3, kChannels>(sections, targets, src, dst, n);
        break;
    case 4:
        runCascade<4, kChannels>(sections, targets, src, dst, n);
        break;
    default:
        runCascade<5, kChannels>(sections, targets, src, dst, n);
        break;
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
    FilterSection* const channelSections[1] = {sections};
    const float* const src[1] = {in};
    float* const dst[1] = {out};
    runCascadeOf<1>(used, channelSections, targets, src, dst, n);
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
    FilterSection* const channelSections[2] = {first.sections, second.sections};
    const float* const src[2] = {inFirst, inSecond};
    float* const dst[2] = {outFirst, outSecond};
    runCascadeOf<2>(used, channelSections, first.targets, src, dst, n);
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
