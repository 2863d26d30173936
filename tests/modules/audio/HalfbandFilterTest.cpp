/*
 * Tests a two-times halfband resampler built from six designed coefficients. Each test takes
 * filters from designedFilter and feeds them whole blocks of sines, constants or shaped test
 * signals. It then checks pass- and stop-band levels with a windowed amplitude estimate, or
 * compares output samples exactly with a reference filter. Filter state carries across calls, so
 * every comparison relies on running the same sequence of blocks on both sides.
 */
#include "modules/audio/HalfbandFilter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tonegraph {
namespace {

// Base-rate block length: upsampling doubles it to 2 * kBlock frames, and the two-stage passes
// reach 4 * kBlock.
constexpr int kBlock = 256;

// Clears the state and then designs the coefficients. The filter is returned by value, so each
// test owns an independent history.
HalfbandFilter designedFilter() {
    HalfbandFilter filter;
    filter.reset();
    filter.design();
    return filter;
}

// Amplitude of the sinusoid at freq (cycles per sample) in x, by Hann-windowed correlation.
double amplitudeAt(const std::vector<float>& x, double freq) {
    // Correlates x with a cosine and a sine at freq under a Hann window. A sinusoid of amplitude A
    // gives a magnitude of about A * weight / 2, so doubling and dividing by the window sum
    // returns A. The window keeps leakage low when freq does not fit a whole number of cycles.
    const int n = static_cast<int>(x.size());
    double re = 0.0;
    double im = 0.0;
    double weight = 0.0;
    for (int i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n);
        const double angle = 2.0 * std::numbers::pi * freq * i;
        re += w * x[i] * std::cos(angle);
        im += w * x[i] * std::sin(angle);
        weight += w;
    }
    return 2.0 * std::hypot(re, im) / weight;
}

// freq is in cycles per sample, so 0.5 is the Nyquist frequency of whatever rate the samples are
// taken at.
std::vector<float> sine(int frames, double freq, double amplitude) {
    std::vector<float> x(frames);
    for (int i = 0; i < frames; ++i) {
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * i));
    }
    return x;
}

// Runs a mono signal through the filter block by block (state carries across blocks).
std::vector<float> upsampleSignal(HalfbandFilter& filter, const std::vector<float>& x) {
    SignalBuffer in(1, kBlock);
    SignalBuffer out(1, 2 * kBlock);
    std::vector<float> y;
    // Only whole blocks are processed; any trailing partial block of x is dropped.
    for (std::size_t start = 0; start + kBlock <= x.size(); start += kBlock) {
        std::copy(x.begin() + start, x.begin() + start + kBlock, in.channel[0]);
        filter.upsample(out, in, kBlock);
        y.insert(y.end(), out.channel[0], out.channel[0] + 2 * kBlock);
    }
    return y;
}

std::vector<float> downsampleSignal(HalfbandFilter& filter, const std::vector<float>& x) {
    SignalBuffer in(1, 2 * kBlock);
    SignalBuffer out(1, kBlock);
    std::vector<float> y;
    for (std::size_t start = 0; start + 2 * kBlock <= x.size(); start += 2 * kBlock) {
        std::copy(x.begin() + start, x.begin() + start + 2 * kBlock, in.channel[0]);
        // The frame count is the output length: each call reads 2 * kBlock input samples and
        // writes kBlock.
        filter.downsample(out, in, kBlock);
        y.insert(y.end(), out.channel[0], out.channel[0] + kBlock);
    }
    return y;
}

// Used to drop the first block of output so the filter's start-up transient does not enter the
// measurement.
std::vector<float> skip(const std::vector<float>& x, int count) {
    return std::vector<float>(x.begin() + count, x.end());
}

double db(double gain) {
    return 20.0 * std::log10(gain);
}

TEST(HalfbandFilter, DesignGivesTheEllipticCoefficients) {
    const HalfbandFilter filter = designedFilter();
    ASSERT_EQ(filter.coefCount, 6);
    const double expected[] = {0.045362163, 0.16808748, 0.33714968, 0.52237785, 0.70806414, 0.89744562};
    // Each coefficient must match its listed value to within 1e-7.
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(filter.coef[i], expected[i], 1e-7) << i;
    }
}

TEST(HalfbandFilter, DownsamplerPassesLowBandAndRejectsHighBand) {
    // Frequencies in cycles per sample of the doubled rate; the output runs at half that rate.
    struct Case {
        double freq;
        double minDb;
        double maxDb;
    };
    // Up to 0.2 the level must stay within 0.001 dB; from 0.3 upward it must be at least 79 dB
    // down.
    const Case cases[] = {
        {0.01, -0.001, 0.001}, {0.1, -0.001, 0.001},  {0.2, -0.001, 0.001},  {0.3, -300.0, -79.0},
        {0.35, -300.0, -79.0}, {0.42, -300.0, -79.0}, {0.49, -300.0, -79.0},
    };
    for (const Case& c : cases) {
        HalfbandFilter filter = designedFilter();
        const std::vector<float> y = skip(downsampleSignal(filter, sine(32 * kBlock, c.freq, 0.5)), kBlock);
        // Halving the rate doubles the frequency per sample, and anything above 0.5 folds back.
        // For example, 0.35 becomes 0.7, which appears at 1 - 0.7 = 0.3.
        const double outFreq = c.freq < 0.25 ? 2.0 * c.freq : 1.0 - 2.0 * c.freq; // folded
        const double gain = db(amplitudeAt(y, outFreq) / 0.5);
        EXPECT_GE(gain, c.minDb) << c.freq;
        EXPECT_LE(gain, c.maxDb) << c.freq;
    }
}

TEST(HalfbandFilter, UpsamplerKeepsSignalAndRemovesImage) {
    // Frequencies in cycles per base-rate sample. At the doubled rate the signal lies at f / 2 and
    // its image at 0.5 - f / 2.
    for (double f : {0.02, 0.1, 0.25, 0.4}) {
        HalfbandFilter filter = designedFilter();
        // Skipping 2 * kBlock output frames discards the output of the first input block.
        const std::vector<float> y = skip(upsampleSignal(filter, sine(16 * kBlock, f, 0.5)), 2 * kBlock);
        // For f = 0.4, the signal is checked at 0.2 and the image at 0.3.
        EXPECT_NEAR(db(amplitudeAt(y, f / 2.0) / 0.5), 0.0, 0.001) << f;
        EXPECT_LT(db(amplitudeAt(y, 0.5 - f / 2.0) / 0.5), -79.0) << f;
    }
}

TEST(HalfbandFilter, RoundTripKeepsPassBandSignal) {
    HalfbandFilter up = designedFilter();
    HalfbandFilter down = designedFilter();
    const double f = 0.13;
    const std::vector<float> y =
        skip(downsampleSignal(down, upsampleSignal(up, sine(16 * kBlock, f, 0.5))), kBlock);
    // Up then down should restore the sine's amplitude of 0.5 to within 1e-4.
    EXPECT_NEAR(amplitudeAt(y, f), 0.5, 1e-4);
    // Nothing but the sine survives: the residual energy after removing it is tiny.
    double energy = 0.0;
    for (float v : y) {
        energy += static_cast<double>(v) * v;
    }
    // A sine of amplitude 0.5 has a mean square of 0.125. Total energy within 0.1% of that leaves
    // almost no room for anything else.
    EXPECT_NEAR(energy / y.size(), 0.125, 0.125 * 1e-3);
}

TEST(HalfbandFilter, ConstantSettlesToItselfInBothDirections) {
    HalfbandFilter up = designedFilter();
    HalfbandFilter down = designedFilter();
    // Runs both directions on a stereo constant for four blocks. The final blocks must equal the
    // input, which shows a gain of one at zero frequency on each channel.
    SignalBuffer base(2, kBlock);
    SignalBuffer doubled(2, 2 * kBlock);
    SignalBuffer back(2, kBlock);
    for (int block = 0; block < 4; ++block) {
        for (int i = 0; i < kBlock; ++i) {
            base.channel[0][i] = 0.75f;
            base.channel[1][i] = -0.25f;
        }
        up.upsample(doubled, base, kBlock);
        down.downsample(back, doubled, kBlock);
    }
    for (int i = 0; i < 2 * kBlock; ++i) {
        ASSERT_NEAR(doubled.channel[0][i], 0.75f, 1e-6f) << i;
        ASSERT_NEAR(doubled.channel[1][i], -0.25f, 1e-6f) << i;
    }
    for (int i = 0; i < kBlock; ++i) {
        ASSERT_NEAR(back.channel[0][i], 0.75f, 1e-6f) << i;
        ASSERT_NEAR(back.channel[1][i], -0.25f, 1e-6f) << i;
    }
}

// The two-stage passes must give the very samples of two single-stage calls, block after block
// (the filter states carry over) and for shorter blocks too, with both sides drawing the same
// dither.
TEST(HalfbandFilter, TwoStagesInOnePassMatchTwoSingleStages) {
    HalfbandFilter first = designedFilter();
    HalfbandFilter second = designedFilter();
    HalfbandFilter firstAlone = designedFilter();
    HalfbandFilter secondAlone = designedFilter();
    SignalBuffer base(2, kBlock);
    SignalBuffer baseAlone(2, kBlock);
    SignalBuffer middle(2, 2 * kBlock);
    SignalBuffer middleAlone(2, 2 * kBlock);
    SignalBuffer high(2, 4 * kBlock);
    SignalBuffer highAlone(2, 4 * kBlock);
    // Copying the noise seeds makes both paths draw identical dither, which is what allows the
    // exact comparisons below.
    baseAlone.noiseSeed = base.noiseSeed;
    middleAlone.noiseSeed = middle.noiseSeed;
    auto expectSame = [](const SignalBuffer& a, const SignalBuffer& b, int frames, const char* what) {
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < frames; ++i) {
                // Compares bit patterns, so even a one-ulp difference or a sign change on zero
                // fails the test.
                ASSERT_EQ(std::bit_cast<std::uint32_t>(a.channel[c][i]),
                          std::bit_cast<std::uint32_t>(b.channel[c][i]))
                    << what << " channel " << c << " frame " << i;
            }
        }
    };
    long t = 0;
    // Blocks of 256, 200, 1 and 256 frames. All kBlock samples are filled each time, but only
    // `frames` of them are processed, so t advances by kBlock regardless.
    for (int frames : {kBlock, 200, 1, kBlock}) {
        for (int i = 0; i < kBlock; ++i, ++t) {
            // Different channels, a loud start and quiet stretches where the dither shows.
            const float loud = static_cast<float>(std::sin(0.07 * t) + 0.3 * std::sin(2.9 * t));
            // After sample 300, channel 0 drops to 1e-19 times the signal, where dither added to
            // the input becomes visible in the output.
            base.channel[0][i] = baseAlone.channel[0][i] = t < 300 ? loud : 1e-19f * loud;
            base.channel[1][i] = baseAlone.channel[1][i] = 0.5f * loud;
        }
        HalfbandFilter::upsampleTwice(first, second, high, middle, base, frames);
        firstAlone.upsample(middleAlone, baseAlone, frames);
        secondAlone.upsample(highAlone, middleAlone, 2 * frames);
        // The input buffers are compared too: the test expects both paths to leave the same
        // dithered samples in them.
        expectSame(base, baseAlone, frames, "dithered input");
        expectSame(middle, middleAlone, 2 * frames, "upsampled middle");
        expectSame(high, highAlone, 4 * frames, "upsampled output");

        // Feeds the four-times signal back down through the same filter pairs, continuing their
        // state from the upsampling just done.
        HalfbandFilter::downsampleTwice(first, second, base, middle, high, frames);
        firstAlone.downsample(middleAlone, highAlone, 2 * frames);
        secondAlone.downsample(baseAlone, middleAlone, frames);
        expectSame(middle, middleAlone, 2 * frames, "downsampled middle");
        expectSame(base, baseAlone, frames, "downsampled output");
    }
}

TEST(HalfbandFilter, MonoInputLeavesSecondChannelAlone) {
    HalfbandFilter filter = designedFilter();
    // Channel 1's history sits after the first kMaxSections entries. It is filled with markers
    // that a mono call must not overwrite.
    for (int j = 0; j < HalfbandFilter::kMaxSections; ++j) {
        filter.prevInput[HalfbandFilter::kMaxSections + j] = 0.5f;
        filter.prevOutput[HalfbandFilter::kMaxSections + j] = -0.5f;
    }
    SignalBuffer mono(1, kBlock);
    SignalBuffer out(2, 2 * kBlock);
    for (int i = 0; i < kBlock; ++i) {
        mono.channel[0][i] = 1.0f;
        // Only even output frames get the marker, and frame 0 is the one checked afterwards.
        out.channel[1][2 * i] = 7.0f;
    }
    filter.upsample(out, mono, kBlock);
    // Channel 0's history must change, which shows the mono call did run.
    EXPECT_NE(filter.prevInput[0], 0.0f);
    for (int j = 0; j < HalfbandFilter::kMaxSections; ++j) {
        EXPECT_EQ(filter.prevInput[HalfbandFilter::kMaxSections + j], 0.5f);
        EXPECT_EQ(filter.prevOutput[HalfbandFilter::kMaxSections + j], -0.5f);
    }
    EXPECT_EQ(out.channel[1][0], 7.0f);
}

TEST(HalfbandFilter, ResetForgetsHistory) {
    HalfbandFilter used = designedFilter();
    HalfbandFilter fresh = designedFilter();
    SignalBuffer loud(1, 2 * kBlock);
    SignalBuffer quiet(1, 2 * kBlock);
    SignalBuffer out(1, kBlock);
    SignalBuffer reference(1, kBlock);
    for (int i = 0; i < 2 * kBlock; ++i) {
        // A harsh repeating pattern that leaves a large history in the filter before the reset.
        loud.channel[0][i] = i % 3 == 0 ? 1.0f : -0.8f;
        quiet.channel[0][i] = 0.01f * static_cast<float>(std::sin(0.05 * i));
    }
    used.downsample(out, loud, kBlock);
    used.reset();
    used.downsample(out, quiet, kBlock);
    fresh.downsample(reference, quiet, kBlock);
    for (int i = 0; i < kBlock; ++i) {
        // Exact equality: after reset, the quiet block must give the same samples as a filter that
        // never heard the loud one.
        ASSERT_EQ(out.channel[0][i], reference.channel[0][i]) << i;
    }
}

} // namespace
} // namespace tonegraph
