#include "modules/audio/DelayModule.h"
#include "EffectTestSupport.h"
#include "engine/ModuleFactory.h"
#include "engine/TestModules.h"
#include "modules/audio/GainModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tonegraph {
namespace {

using testing::BufferSource;
using testing::connectCommand;
using testing::placeModule;

constexpr double kRate = kSampleRate;
constexpr float kSilentDb = -400.0f;

// A delay in an effect chain (tempo 230 beats per minute): source in slot 1, delay in slot 2,
// output gain in slot 29.
class Chain {
public:
    Chain() : instrument(testing::makeInstrument()), in(*instrument) {
        source = &placeModule(in.audioPatch, std::make_unique<BufferSource>(nullptr, &in, 1));
        delay = &placeModule(in.audioPatch, std::make_unique<DelayModule>(nullptr, &in, 2, 10));
        placeModule(in.audioPatch, std::make_unique<GainModule>(nullptr, &in, 29, 5, 1));
        in.audioPatch.applyBuildCommand(connectCommand(1, 1, 0, 2, 0), nullptr);
        in.audioPatch.applyBuildCommand(connectCommand(1, 2, 0, 29, 0), nullptr);
    }
    // Renders at least `length` frames; left and right output.
    void run(std::size_t length) {
        while (left.size() < length) {
            step();
        }
    }
    void step() {
        in.audioPatch.process(kBlockFrames);
        const SignalBuffer& out = *delay->outputs[0];
        left.insert(left.end(), out.channel[0], out.channel[0] + kBlockFrames);
        right.insert(right.end(), out.channel[1], out.channel[1] + kBlockFrames);
    }
    const std::vector<float>& channel(int c) const { return c == 0 ? left : right; }

    std::unique_ptr<Instrument> instrument;
    Instrument& in;
    BufferSource* source = nullptr;
    DelayModule* delay = nullptr;
    std::vector<float> left;
    std::vector<float> right;
};

// An echo found around an expected position: its samples' sum (the interpolation spreads an echo
// over neighbouring samples but keeps its sum) and its centre of mass.
struct Echo {
    double sum;
    double centre;
};
Echo echoNear(const std::vector<float>& y, double position, int halfWidth = 6) {
    const long first = std::lround(position) - halfWidth;
    double sum = 0.0;
    double moment = 0.0;
    for (long n = first; n <= first + 2 * halfWidth; ++n) {
        sum += y[static_cast<std::size_t>(n)];
        moment += static_cast<double>(n) * y[static_cast<std::size_t>(n)];
    }
    return {sum, sum != 0.0 ? moment / sum : 0.0};
}

TEST(DelayModule, EchoesLandAtTheDelayTimeAndDecayByTheFeedback) {
    struct TimeCase {
        float sync;
        float time;     // seconds, used when sync is 0
        double samples; // expected delay
    };
    const double beat = 60.0 / 230.0; // 0.2609 s
    const TimeCase cases[] = {
        {0, 0.1f, 4410.0},
        {0, 0.0503f, 0.0503f * kRate},        // between samples
        {0, 0.003f, 0.003f * kRate},          // shorter than a block: echoes of echoes in one block
        {5, 0.0f, beat * kRate},              // a beat: 11504.35 samples
        {3, 0.0f, beat / 4.0 * kRate},        // a sixteenth
        {13, 0.0f, beat * 4.0 / 6.0 * kRate}, // six per bar
    };
    const float feedback = -20.0f; // dB per second
    for (const TimeCase& c : cases) {
        Chain chain;
        DelayModule& delay = *chain.delay;
        delay.setParameter(1, c.sync);
        delay.setParameter(2, c.time);
        delay.setParameter(3, feedback);
        delay.setParameter(4, 0.0f);
        delay.setParameter(5, -6.0f);
        chain.source->left = testing::impulse(1);
        chain.run(static_cast<std::size_t>(3.0 * c.samples) + 64);
        EXPECT_NEAR(chain.left[0], 1.0f, 1e-6) << "dry";
        const double wet = std::pow(10.0, -6.0 / 20.0);
        const double perEcho = feedback * c.samples / kRate; // dB
        for (int k = 1; k <= 3; ++k) {
            const Echo e = echoNear(chain.left, k * c.samples);
            EXPECT_NEAR(e.centre, k * c.samples, 0.05) << c.sync << ' ' << c.time << " echo " << k;
            EXPECT_NEAR(20.0 * std::log10(e.sum / wet), (k - 1) * perEcho, 0.01) << c.sync << ' ' << c.time;
            EXPECT_NEAR(echoNear(chain.right, k * c.samples).sum, 0.0, 1e-9);
        }
        EXPECT_NEAR(delay.ownLatency(), c.samples / kRate + (c.sync != 0 ? 0.1 : 0.0), 1e-5);
    }
}

TEST(DelayModule, RoutingsSendTheEchoesTheirWay) {
    const float r = 0.70710677f;
    struct RoutingCase {
        float routing;
        int input;       // channel of the impulse
        int channels[4]; // channel of echoes 1..4
        float entry;     // gain of the input into the line
    };
    const RoutingCase cases[] = {
        {0, 0, {0, 0, 0, 0}, 1.0f}, {0, 1, {1, 1, 1, 1}, 1.0f}, {1, 0, {1, 0, 1, 0}, 1.0f},
        {1, 1, {0, 1, 0, 1}, 1.0f}, {2, 0, {0, 1, 0, 1}, r},    {2, 1, {0, 1, 0, 1}, r},
        {3, 0, {1, 0, 1, 0}, r},    {3, 1, {1, 0, 1, 0}, r},
    };
    const double samples = 2205.0; // 50 ms
    const double perEcho = -40.0 * 0.05;
    for (const RoutingCase& c : cases) {
        Chain chain;
        DelayModule& delay = *chain.delay;
        delay.setParameter(2, 0.05f);
        delay.setParameter(3, -40.0f);
        delay.setParameter(4, kSilentDb);
        delay.setParameter(6, c.routing);
        (c.input == 0 ? chain.source->left : chain.source->right) = testing::impulse(1);
        chain.run(static_cast<std::size_t>(4 * samples) + 64);
        for (int k = 1; k <= 4; ++k) {
            const int on = c.channels[k - 1];
            const double expected = c.entry * std::pow(10.0, (k - 1) * perEcho / 20.0);
            EXPECT_NEAR(echoNear(chain.channel(on), k * samples).sum, expected, 1e-5)
                << "routing " << c.routing << " input " << c.input << " echo " << k;
            EXPECT_NEAR(echoNear(chain.channel(1 - on), k * samples).sum, 0.0, 1e-9)
                << "routing " << c.routing << " input " << c.input << " echo " << k;
        }
    }
}

double frequencyOfNote(double note) {
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}
// Butterworth magnitude of the given order at the frequency the bilinear transform maps f to.
double butterworthDb(int order, double f, double cutoff, bool highPass) {
    double w = std::tan(std::numbers::pi * f / kRate) / std::tan(std::numbers::pi * cutoff / kRate);
    if (highPass) {
        w = 1.0 / w;
    }
    return -10.0 * std::log10(1.0 + std::pow(w, 2.0 * order));
}

TEST(DelayModule, FeedbackFiltersShapeEveryPass) {
    // Each echo has passed through the filter once more than the one before it. The same holds
    // when the filter ran with another order or cutoff before (retuned): a new setting takes
    // over from the next block.
    struct FilterCase {
        int switchIndex; // 7 high-pass, 9 low-pass
        float order;
        float cutoff; // note
    };
    const FilterCase cases[] = {{9, 1, 81}, {9, 2, 81}, {7, 1, 69}, {7, 2, 93}};
    const double samples = 4410.0;
    const float feedback = -2.0f;
    for (const FilterCase& c : cases) {
        // Before the impulse the filter runs for a while with: nothing else (0), the other order
        // (1), another cutoff (2).
        for (int retuned : {0, 1, 2}) {
            Chain chain;
            DelayModule& delay = *chain.delay;
            delay.setParameter(2, 0.1f);
            delay.setParameter(3, feedback);
            delay.setParameter(4, kSilentDb);
            if (retuned != 0) {
                delay.setParameter(c.switchIndex, retuned == 1 ? 3.0f - c.order : c.order);
                delay.setParameter(c.switchIndex + 1, retuned == 2 ? c.cutoff + 12.0f : c.cutoff);
                chain.run(8 * kBlockFrames);
            }
            delay.setParameter(c.switchIndex, c.order);
            delay.setParameter(c.switchIndex + 1, c.cutoff);
            const std::size_t start = chain.left.size();
            chain.source->left = testing::impulse(start + 1);
            std::rotate(chain.source->left.begin(), chain.source->left.begin() + 1, chain.source->left.end());
            chain.run(start + static_cast<std::size_t>(3 * samples));
            const double cutoff = frequencyOfNote(c.cutoff);
            const bool highPass = c.switchIndex == 7;
            const int order = static_cast<int>(c.order);
            for (int k = 1; k <= 2; ++k) {
                const auto begin =
                    chain.left.begin() + static_cast<long>(start) + static_cast<long>(k * samples);
                const std::vector<float> echo(begin, begin + 4096);
                for (double f : {cutoff / 2, cutoff, cutoff * 2}) {
                    const double expected =
                        k * butterworthDb(order, f, cutoff, highPass) + (k - 1) * feedback * 0.1;
                    EXPECT_NEAR(testing::responseDb(echo, f, kRate), expected, 0.05)
                        << c.switchIndex << ' ' << c.order << " echo " << k << " at " << f << " retuned "
                        << retuned;
                }
            }
        }
    }
}

TEST(DelayModule, DelaysBeyondTheLineHoldAtItsEnd) {
    // 1/32 of a bar per cycle at 230 beats per minute is 33 s, longer than the line: the echo comes
    // at the longest delay the line holds, not aliased to an earlier time; the latency is bounded
    // the same way.
    Chain chain;
    DelayModule& delay = *chain.delay;
    delay.setParameter(1, 17.0f);
    delay.setParameter(3, -20.0f);
    delay.setParameter(4, kSilentDb);
    chain.source->left = testing::impulse(1);
    const int longest = delay.lineLength() - kBlockFrames;
    ASSERT_GE(delay.lineLength(), 8 * kRate);
    chain.run(static_cast<std::size_t>(longest) + 2 * kBlockFrames);
    std::size_t first = 0;
    while (first < chain.left.size() && std::abs(chain.left[first]) < 0.5f) {
        ++first;
    }
    EXPECT_EQ(first, static_cast<std::size_t>(longest));
    EXPECT_NEAR(delay.ownLatency(), longest / kRate + 0.1, 1e-4);
    delay.setParameter(1, 0.0f);
    delay.setParameter(2, 1e9f);
    EXPECT_NEAR(delay.ownLatency(), longest / kRate, 1e-4);
}

TEST(DelayModule, FeedbackNeverGrows) {
    // A feedback above 0 dB per second (refused by the loader) is held at 0: the echoes keep the
    // input's level instead of growing; with no usable feedback value there is a single echo.
    for (float feedback : {20.0f, NAN}) {
        Chain chain;
        DelayModule& delay = *chain.delay;
        delay.setParameter(2, 0.01f);
        delay.setParameter(3, feedback);
        delay.setParameter(4, kSilentDb);
        chain.source->left = testing::impulse(1);
        chain.run(100 * 441 + 64);
        const double last = std::isnan(feedback) ? 0.0 : 1.0;
        EXPECT_NEAR(echoNear(chain.left, 441).sum, 1.0, 1e-5) << feedback;
        EXPECT_NEAR(echoNear(chain.left, 100 * 441).sum, last, 1e-5) << feedback;
    }
}

TEST(DelayModule, TimeChangesGlide) {
    // Changing the time while the delay runs bends the echo's pitch for a while (by up to 15 %:
    // the time moves at most 1.7 % of the way per block) instead of jumping, which would put a
    // step of up to twice the amplitude into the output.
    Chain chain;
    DelayModule& delay = *chain.delay;
    delay.setParameter(2, 0.1f);
    delay.setParameter(3, -1000.0f); // a single echo
    delay.setParameter(4, kSilentDb);
    const double frequency = 300.0;
    chain.source->left = chain.source->right = testing::sine(200 * kBlockFrames, frequency, kRate);
    for (int block = 0; block < 200; ++block) {
        if (block == 60) {
            delay.setParameter(2, 0.15f);
        }
        chain.step();
    }
    double largest = 0.0;
    for (std::size_t n = 40 * kBlockFrames; n < chain.left.size(); ++n) {
        largest = std::max(largest, std::abs(static_cast<double>(chain.left[n]) - chain.left[n - 1]));
    }
    const double sineStep = 2.0 * std::numbers::pi * frequency / kRate;
    EXPECT_LT(largest, 1.2 * sineStep);
    EXPECT_GT(largest, 0.95 * sineStep);
}

TEST(DelayModule, UnconnectedInputGivesSilence) {
    auto instrument = testing::makeInstrument();
    Instrument& in = *instrument;
    auto& delay = placeModule(in.audioPatch, std::make_unique<DelayModule>(nullptr, &in, 2, 10));
    placeModule(in.audioPatch, std::make_unique<GainModule>(nullptr, &in, 29, 5, 1));
    in.audioPatch.applyBuildCommand(connectCommand(1, 2, 0, 29, 0), nullptr);
    std::fill_n(delay.outputs[0]->channel[0], kBlockFrames, 0.5f);
    in.audioPatch.process(kBlockFrames);
    for (int n = 0; n < kBlockFrames; ++n) {
        ASSERT_EQ(delay.outputs[0]->channel[0][n], 0.0f);
    }
}

TEST(DelayModule, DeclarationRefusesEchoesThatNeverDie) {
    for (ModuleTable table : {ModuleTable::VoiceAudio, ModuleTable::InstrumentAudio}) {
        EXPECT_EQ(findModuleKind(table, 10), &DelayModule::kKind);
    }
    const ModuleKindInfo& kind = DelayModule::kKind;
    EXPECT_TRUE(kind.parameter(3)->required);
    EXPECT_LT(kind.parameter(3)->maximum, 0.0f);
    std::string why;
    const float unset = NAN;
    EXPECT_FALSE(kind.checkValues(std::vector<float>{0, unset, -6}, &why));
    EXPECT_NE(why.find("time"), std::string::npos);
    EXPECT_FALSE(kind.checkValues(std::vector<float>{0.5f, 0, -6}, &why));
    EXPECT_TRUE(kind.checkValues(std::vector<float>{5, unset, -6}, &why));
    EXPECT_TRUE(kind.checkValues(std::vector<float>{0, 0.25f, -6}, &why));
}

} // namespace
} // namespace tonegraph
