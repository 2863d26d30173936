#include "modules/audio/BiquadCascade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <vector>

namespace tonegraph {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kBlock = 256;

FilterSection digital(FilterSection prototype, double frequency, double sampleRate, bool highPass = false) {
    if (highPass) {
        prototype.toHighPass();
    }
    prototype.bilinear(frequency, sampleRate);
    return prototype;
}

BiquadCascade fixedCascade(std::initializer_list<FilterSection> designs) {
    BiquadCascade cascade;
    cascade.count = 0;
    for (const FilterSection& section : designs) {
        cascade.sections[cascade.count].copyCoefficients(section);
        cascade.targets[cascade.count].copyCoefficients(section);
        ++cascade.count;
    }
    return cascade;
}

// Impulse response, run block by block so the state carries across calls.
std::vector<float> impulseResponse(BiquadCascade& cascade, int length) {
    std::vector<float> x(length, 0.0f);
    x[0] = 1.0f;
    for (int start = 0; start < length; start += kBlock) {
        cascade.process(x.data() + start, x.data() + start, kBlock);
    }
    return x;
}

// Gain in dB at frequency f of an impulse response: its DFT at one point.
double responseDb(const std::vector<float>& h, double f, double sampleRate) {
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < h.size(); ++n) {
        sum += static_cast<double>(h[n]) * std::polar(1.0, -2.0 * kPi * f * n / sampleRate);
    }
    return 20.0 * std::log10(std::abs(sum));
}

// The bilinear transform maps frequency f onto the analogue frequency tan(pi f / fs), in units of
// the design frequency's tan(pi fc / fs).
double warped(double f, double fc, double sampleRate) {
    return std::tan(kPi * f / sampleRate) / std::tan(kPi * fc / sampleRate);
}

// Butterworth magnitude of the given order: 1 / sqrt(1 + w^2n).
double butterworthDb(int order, double w) {
    return -10.0 * std::log10(1.0 + std::pow(w, 2.0 * order));
}

// Analogue peaking response (s^2 + n s + 1) / (s^2 + e s + 1) at s = jw.
double peakingDb(double gainDb, double q, double w) {
    const double a = std::pow(10.0, std::abs(gainDb) / 20.0);
    const double n = gainDb >= 0 ? a / q : 1.0 / q;
    const double e = gainDb >= 0 ? 1.0 / q : a / q;
    const std::complex<double> s(0.0, w);
    return 20.0 * std::log10(std::abs((s * s + n * s + 1.0) / (s * s + e * s + 1.0)));
}

struct ResponseCase {
    const char* name;
    std::function<BiquadCascade()> build;
    double sampleRate;
    std::function<double(double)> expectedDb; // from the frequency in Hz
    std::vector<double> frequencies;
};

TEST(BiquadCascade, DesignsFollowTheirAnaloguePrototypes) {
    const double fs = 44100.0;
    const ResponseCase cases[] = {
        {"low-pass 2nd order 440 Hz",
         [&] { return fixedCascade({digital(kButterworth2, 440.0, fs)}); },
         fs,
         [&](double f) { return butterworthDb(2, warped(f, 440.0, fs)); },
         {110.0, 220.0, 440.0, 880.0, 1760.0}},
        {"low-pass 4th order 1 kHz",
         [&] {
             return fixedCascade({digital(kButterworth4A, 1000.0, fs), digital(kButterworth4B, 1000.0, fs)});
         },
         fs,
         [&](double f) { return butterworthDb(4, warped(f, 1000.0, fs)); },
         {500.0, 1000.0, 2000.0, 4000.0}},
        {"low-pass 4th order 20 Hz",
         [&] {
             return fixedCascade({digital(kButterworth4A, 20.0, fs), digital(kButterworth4B, 20.0, fs)});
         },
         fs,
         [&](double f) { return butterworthDb(4, warped(f, 20.0, fs)); },
         {10.0, 20.0, 40.0}},
        {"low-pass 4th order 19845 Hz",
         [&] {
             return fixedCascade(
                 {digital(kButterworth4A, 19845.0, fs), digital(kButterworth4B, 19845.0, fs)});
         },
         fs,
         [&](double f) { return butterworthDb(4, warped(f, 19845.0, fs)); },
         {5000.0, 19845.0, 21000.0}},
        {"high-pass 2nd order 1 kHz",
         [&] { return fixedCascade({digital(kButterworth2, 1000.0, fs, true)}); },
         fs,
         [&](double f) { return butterworthDb(2, 1.0 / warped(f, 1000.0, fs)); },
         {250.0, 500.0, 1000.0, 2000.0}},
        {"high-pass 4th order 250 Hz",
         [&] {
             return fixedCascade(
                 {digital(kButterworth4A, 250.0, fs, true), digital(kButterworth4B, 250.0, fs, true)});
         },
         fs,
         [&](double f) { return butterworthDb(4, 1.0 / warped(f, 250.0, fs)); },
         {125.0, 250.0, 500.0}},
        {"low-pass 1st order 2 kHz",
         [&] { return fixedCascade({digital(kFirstOrderLowPass, 2000.0, fs)}); },
         fs,
         [&](double f) { return butterworthDb(1, warped(f, 2000.0, fs)); },
         {1000.0, 2000.0, 4000.0, 16000.0}},
        {"high-pass 1st order 2 kHz",
         [&] { return fixedCascade({digital(kFirstOrderLowPass, 2000.0, fs, true)}); },
         fs,
         [&](double f) { return butterworthDb(1, 1.0 / warped(f, 2000.0, fs)); },
         {500.0, 1000.0, 2000.0, 4000.0}},
        {"band-pass 4th order edges 500 Hz and 2 kHz",
         [&] {
             return fixedCascade({digital(kButterworth4A, 2000.0, fs), digital(kButterworth4B, 2000.0, fs),
                                  digital(kButterworth4A, 500.0, fs, true),
                                  digital(kButterworth4B, 500.0, fs, true)});
         },
         fs,
         [&](double f) {
             return butterworthDb(4, warped(f, 2000.0, fs)) + butterworthDb(4, 1.0 / warped(f, 500.0, fs));
         },
         {250.0, 500.0, 1000.0, 2000.0, 4000.0}},
        {"peak +12 dB q 2 at 1 kHz",
         [&] { return fixedCascade({peakingSection(1000.0, 12.0, 2.0, fs)}); },
         fs,
         [&](double f) { return peakingDb(12.0, 2.0, warped(f, 1000.0, fs)); },
         {250.0, 800.0, 1000.0, 1300.0, 8000.0}},
        {"peak -18 dB q 5 at 3 kHz",
         [&] { return fixedCascade({peakingSection(3000.0, -18.0, 5.0, fs)}); },
         fs,
         [&](double f) { return peakingDb(-18.0, 5.0, warped(f, 3000.0, fs)); },
         {1000.0, 2900.0, 3000.0, 3100.0}},
    };
    for (const ResponseCase& c : cases) {
        BiquadCascade cascade = c.build();
        const std::vector<float> h = impulseResponse(cascade, 128 * kBlock);
        for (double f : c.frequencies) {
            const double expected = c.expectedDb(f);
            // Single-precision coefficients and states: a few hundredths of a dB, and a relative
            // error far down in a stop band.
            const double tolerance = expected > -40.0 ? 0.02 : 0.01 * -expected;
            EXPECT_NEAR(responseDb(h, f, c.sampleRate), expected, tolerance)
                << c.name << " at " << f << " Hz";
        }
    }
}

TEST(BiquadCascade, ShelvesHaveTheirCornerGains) {
    // Designed at the doubled rate of 44100 Hz, as the equaliser runs them.
    const double fs = 88200.0;
    struct Point {
        double frequency;
        double gainDb;
    };
    BiquadCascade low = fixedCascade({lowShelfSection(100.0, 12.0, fs)});
    const std::vector<float> lowResponse = impulseResponse(low, 128 * kBlock);
    for (Point p : {Point{20.0, 12.0}, Point{100.0, 9.3}, Point{1000.0, 0.0}, Point{10000.0, 0.0}}) {
        EXPECT_NEAR(responseDb(lowResponse, p.frequency, fs), p.gainDb, 0.05) << "low shelf " << p.frequency;
    }
    BiquadCascade high = fixedCascade({highShelfSection(4000.0, -12.0, fs)});
    const std::vector<float> highResponse = impulseResponse(high, 128 * kBlock);
    for (Point p : {Point{20.0, 0.0}, Point{1000.0, -0.24}, Point{4000.0, -9.3}, Point{16000.0, -12.0}}) {
        EXPECT_NEAR(responseDb(highResponse, p.frequency, fs), p.gainDb, 0.05)
            << "high shelf " << p.frequency;
    }
    // A cut is the mirror image of the boost of the same size.
    BiquadCascade cut = fixedCascade({lowShelfSection(100.0, -12.0, fs)});
    const std::vector<float> cutResponse = impulseResponse(cut, 128 * kBlock);
    for (double f : {20.0, 100.0, 300.0}) {
        EXPECT_NEAR(responseDb(cutResponse, f, fs), -responseDb(lowResponse, f, fs), 0.02) << f;
    }
    // 0 dB shelves are pass-through sections.
    for (const FilterSection& s : {lowShelfSection(300.0, 0.0, fs), highShelfSection(3000.0, 0.0, fs)}) {
        EXPECT_DOUBLE_EQ(s.b0, 1.0);
        EXPECT_NEAR(s.b1, s.a1, 1e-15);
        EXPECT_NEAR(s.b2, s.a2, 1e-15);
    }
}

TEST(BiquadCascade, DesignsAreStableEverywhere) {
    // Inside the stability triangle |a2| < 1, |a1| < 1 + a2, also after rounding to float, over the
    // ranges the filters and shelves are used in.
    auto stable = [](const FilterSection& s) {
        const float a1 = static_cast<float>(s.a1);
        const float a2 = static_cast<float>(s.a2);
        return std::abs(a2) < 1.0f && std::abs(a1) < 1.0f + a2;
    };
    for (double fs : {44100.0, 88200.0}) {
        for (double f = 20.0; f < 0.45 * fs; f *= 1.15) {
            for (const FilterSection& prototype :
                 {kButterworth4A, kButterworth4B, kButterworth2, kFirstOrderLowPass}) {
                EXPECT_TRUE(stable(digital(prototype, f, fs))) << f << ' ' << prototype.a1;
                EXPECT_TRUE(stable(digital(prototype, f, fs, true))) << f << ' ' << prototype.a1;
            }
            for (double gain : {-60.0, -12.0, 0.0, 24.0, 60.0}) {
                for (double q : {1.1, 10.0, 101.1}) {
                    EXPECT_TRUE(stable(peakingSection(f, gain, q, fs))) << f << ' ' << gain << ' ' << q;
                }
                if (f >= 40.0 && f <= 10000.0) {
                    EXPECT_TRUE(stable(lowShelfSection(f, gain, fs))) << f << ' ' << gain;
                }
                if (f >= 600.0 && f <= 16000.0) {
                    EXPECT_TRUE(stable(highShelfSection(f, gain, fs))) << f << ' ' << gain;
                }
            }
        }
    }
    // First-order prototypes stay first order.
    const FilterSection first = digital(kFirstOrderLowPass, 1000.0, 44100.0, true);
    EXPECT_EQ(first.b2, 0.0);
    EXPECT_EQ(first.a2, 0.0);
}

// Direct form I in double precision: a different structure from the cascade's.
std::vector<double> referenceFilter(const std::vector<FilterSection>& sections, const std::vector<float>& x) {
    std::vector<double> y(x.begin(), x.end());
    for (const FilterSection& s : sections) {
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        for (double& v : y) {
            const double out = s.b0 * v + s.b1 * x1 + s.b2 * x2 - s.a1 * y1 - s.a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = out;
            v = out;
        }
    }
    return y;
}

std::vector<float> noise(int length) {
    std::vector<float> x(length);
    unsigned state = 12345u;
    for (float& v : x) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
    return x;
}

TEST(BiquadCascade, FixedCascadeMatchesReferenceInPlaceOrNot) {
    const double fs = 44100.0;
    const std::vector<FilterSection> design = {digital(kButterworth4A, 3000.0, fs),
                                               digital(kButterworth4B, 3000.0, fs),
                                               peakingSection(3000.0, 9.0, 3.0, fs)};
    const std::vector<float> x = noise(8 * kBlock);
    const std::vector<double> expected = referenceFilter(design, x);

    BiquadCascade separate = fixedCascade({design[0], design[1], design[2]});
    BiquadCascade inPlace = fixedCascade({design[0], design[1], design[2]});
    const FilterSection before = separate.sections[1];
    std::vector<float> out(x.size());
    std::vector<float> buffer = x;
    for (std::size_t start = 0; start < x.size(); start += kBlock) {
        separate.process(x.data() + start, out.data() + start, kBlock);
        inPlace.process(buffer.data() + start, buffer.data() + start, kBlock);
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_NEAR(out[i], expected[i], 2e-5 * (1.0 + std::abs(expected[i]))) << i;
        ASSERT_EQ(out[i], buffer[i]) << i;
    }
    // Nothing glided: the coefficients are untouched.
    EXPECT_TRUE(separate.sections[1].sameCoefficients(before));
    EXPECT_EQ(separate.sections[1].a0, before.a0);
}

TEST(BiquadCascade, GlideReachesTargetsWithoutClick) {
    // A 150 Hz sine through a low-pass whose cutoff moves between 300 Hz and 6 kHz, up and then
    // down. Setting the coefficients at once leaves the transposed form's states matched to the old
    // ones and the output jumps; gliding keeps the largest sample-to-sample step within a few times
    // the sine's own, and a cutoff swept over a few blocks of 64-sample glides (as a smoothed
    // parameter moves) adds no step at all.
    const double fs = 44100.0;
    const double low = 300.0;
    const double high = 6000.0;
    enum class Change { Jump, Glide, Sweep };
    auto largestStep = [&](Change change, int subBlock) {
        BiquadCascade cascade = fixedCascade({digital(kButterworth2, low, fs)});
        std::vector<float> block(kBlock);
        double largest = 0.0;
        float previous = 0.0f;
        for (int b = 0; b < 60; ++b) {
            const bool rising = b < 40;
            const double from = rising ? low : high;
            const double to = rising ? high : low;
            if ((b == 20 || b == 40) && change != Change::Sweep) {
                cascade.targets[0].copyCoefficients(digital(kButterworth2, to, fs));
                if (change == Change::Jump) {
                    cascade.sections[0].copyCoefficients(cascade.targets[0]);
                }
            }
            for (int i = 0; i < kBlock; ++i) {
                block[i] = static_cast<float>(std::sin(2.0 * kPi * 150.0 * (b * kBlock + i) / fs));
            }
            for (int start = 0; start < kBlock; start += subBlock) {
                const int sinceChange = ((rising ? b - 20 : b - 40) * kBlock) + start + subBlock;
                if (change == Change::Sweep && sinceChange > 0 && sinceChange <= 4 * kBlock) {
                    const double f = from * std::pow(to / from, sinceChange / (4.0 * kBlock));
                    cascade.targets[0].copyCoefficients(digital(kButterworth2, f, fs));
                }
                cascade.process(block.data() + start, block.data() + start, subBlock);
            }
            if (b == 20 || b == 40) {
                // The coefficients arrive exactly at the end of a glide.
                const FilterSection arrived = cascade.sections[0];
                EXPECT_TRUE(arrived.sameCoefficients(cascade.targets[0])) << b;
            }
            for (int i = 0; i < kBlock; ++i) {
                if (b > 0 || i > 0) {
                    largest = std::max(largest, std::abs(static_cast<double>(block[i] - previous)));
                }
                previous = block[i];
            }
        }
        return largest;
    };
    const double sineStep = 2.0 * kPi * 150.0 / fs; // largest step of the unit sine: 0.0214
    EXPECT_GT(largestStep(Change::Jump, kBlock), 10.0 * sineStep);
    EXPECT_LT(largestStep(Change::Glide, kBlock), 3.5 * sineStep);
    EXPECT_LT(largestStep(Change::Sweep, 64), 1.1 * sineStep);
}

TEST(BiquadCascade, ClearStateAndCopyDesign) {
    const double fs = 44100.0;
    BiquadCascade left =
        fixedCascade({digital(kButterworth4A, 800.0, fs), digital(kButterworth4B, 800.0, fs)});
    const std::vector<float> x = noise(kBlock);
    std::vector<float> scratch(kBlock);
    left.process(x.data(), scratch.data(), kBlock);

    // The right channel takes the left's design (sections and targets, so no glide follows); a
    // design the left channel put straight into its sections is made glide-free the same way.
    BiquadCascade right;
    right.copyDesignFrom(left);
    EXPECT_EQ(right.count, 2);
    left.sections[0].copyCoefficients(digital(kButterworth2, 1200.0, fs));
    left.count = 1;
    left.copyDesignFrom(left);
    EXPECT_TRUE(left.sections[0].sameCoefficients(left.targets[0]));
    right.copyDesignFrom(left);
    EXPECT_EQ(right.count, 1);
    EXPECT_TRUE(right.targets[0].sameCoefficients(left.sections[0]));

    // After clearState both run from silence and give the same output.
    left.clearState();
    right.clearState();
    std::vector<float> a(kBlock);
    std::vector<float> b(kBlock);
    left.process(x.data(), a.data(), kBlock);
    right.process(x.data(), b.data(), kBlock);
    BiquadCascade fresh = fixedCascade({digital(kButterworth2, 1200.0, fs)});
    std::vector<float> c(kBlock);
    fresh.process(x.data(), c.data(), kBlock);
    for (int i = 0; i < kBlock; ++i) {
        ASSERT_EQ(a[i], b[i]) << i;
        ASSERT_EQ(a[i], c[i]) << i;
    }
}

} // namespace
} // namespace tonegraph

namespace tonegraph {
namespace {

TEST(BiquadCascade, PairProcessingEqualsTwoSeparateChannels) {
    // Stereo filtering in one pass gives exactly what each channel gives alone, fixed or gliding,
    // and falls back to separate passes when the channels' designs differ. With a gain ramp, each
    // output sample is the filtered one times the ramp's gain at that sample.
    const double fs = 44100.0;
    auto design = [&](double f) {
        return fixedCascade({digital(kButterworth4A, f, fs), digital(kButterworth4B, f, fs),
                             peakingSection(f, 9.0, 3.0, fs)});
    };
    const std::vector<float> left = noise(8 * kBlock);
    std::vector<float> right(left.rbegin(), left.rend());
    for (bool differ : {false, true}) {
        BiquadCascade pairA = design(1000.0);
        BiquadCascade pairB = design(differ ? 2000.0 : 1000.0);
        BiquadCascade aloneA = design(1000.0);
        BiquadCascade aloneB = design(differ ? 2000.0 : 1000.0);
        BiquadCascade rampA = design(1000.0);
        BiquadCascade rampB = design(differ ? 2000.0 : 1000.0);
        std::vector<float> outA(left.size());
        std::vector<float> outB(left.size());
        std::vector<float> expectA(left.size());
        std::vector<float> expectB(left.size());
        std::vector<float> rampedA(left.size());
        std::vector<float> rampedB(left.size());
        std::vector<float> rampGain(left.size());
        BiquadCascade::GainRamp ramp{0.5f, 0.0f};
        for (int b = 0; b < 8; ++b) {
            if (b == 3) {
                // A glide to a new cutoff, the same on both sides.
                for (BiquadCascade* c : {&pairA, &pairB, &aloneA, &aloneB, &rampA, &rampB}) {
                    const BiquadCascade target = design(1500.0);
                    for (int i = 0; i < 3; ++i) {
                        c->targets[i].copyCoefficients(target.sections[i]);
                    }
                }
            }
            const int at = b * kBlock;
            BiquadCascade::processPair(pairA, pairB, left.data() + at, outA.data() + at, right.data() + at,
                                       outB.data() + at, kBlock);
            aloneA.process(left.data() + at, expectA.data() + at, kBlock);
            aloneB.process(right.data() + at, expectB.data() + at, kBlock);
            // A ramp rising over even blocks and falling over odd ones, its gains kept step by step.
            ramp.step = (b % 2 == 0 ? 0.75f : -0.5f) / kBlock;
            float gain = ramp.value;
            for (int i = 0; i < kBlock; ++i) {
                rampGain[at + i] = gain;
                gain += ramp.step;
            }
            BiquadCascade::processPair(rampA, rampB, left.data() + at, rampedA.data() + at, right.data() + at,
                                       rampedB.data() + at, kBlock, ramp);
            EXPECT_EQ(ramp.value, gain) << b;
        }
        for (std::size_t i = 0; i < left.size(); ++i) {
            ASSERT_EQ(outA[i], expectA[i]) << differ << ' ' << i;
            ASSERT_EQ(outB[i], expectB[i]) << differ << ' ' << i;
            ASSERT_EQ(rampedA[i], rampGain[i] * expectA[i]) << differ << ' ' << i;
            ASSERT_EQ(rampedB[i], rampGain[i] * expectB[i]) << differ << ' ' << i;
        }
    }
}

} // namespace
} // namespace tonegraph
