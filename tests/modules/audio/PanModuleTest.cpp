#include "modules/audio/PanModule.h"
#include "modules/audio/StereoTestPatch.h"

#include <cmath>
#include <limits>

namespace tonegraph {
namespace {

using testing::centreGainOf;
using testing::parabolaSideGain;

class Pan : public testing::StereoPatch {
protected:
    // Left 1, right 0.5: a swapped or shared channel gain shows.
    Pan() {
        source(1, 1.0f, 0.5f);
        pan = &placeOutput<PanModule>();
        connect(1, kOut, 0);
    }
    PanModule* pan = nullptr;
};

struct LawCase {
    float lawValue;
    double centreDb; // the centre level the value stands for
};

TEST_F(Pan, LawsPlaceTheSignalWithUnityAtTheCentre) {
    const LawCase cases[] = {
        {0.0f, 0.0},     {1.0f, -1.5},   {2.0f, -3.0},
        {3.0f, -4.5},    {4.0f, -6.0},   {2.9f, -3.0}, // truncated to law 2
        {-0.5f, 0.0},                                  // truncated toward zero: law 0, not a custom level
        {7.0f, 7.0},                     // beyond the numbered laws the value is the centre level itself
        {-12.0f, -12.0}, {100.0f, 12.0}, // custom levels stop at +12 dB
    };
    for (const LawCase& law : cases) {
        for (float position : {0.0f, 0.25f, 0.5f, 1.0f}) {
            pan = &placeOutput<PanModule>();
            connect(1, kOut, 0);
            pan->setParameter(2, law.lawValue);
            pan->setParameter(1, position);
            render();
            const double c = centreGainOf(law.centreDb);
            const double left = parabolaSideGain(1.0 - position, c) / c;
            const double right = parabolaSideGain(position, c) / c * 0.5;
            for (int i : {0, 255}) {
                EXPECT_NEAR(output().channel[0][i], left, 2e-6 * (1.0 + left))
                    << "law " << law.lawValue << " position " << position;
                EXPECT_NEAR(output().channel[1][i], right, 2e-6 * (1.0 + right))
                    << "law " << law.lawValue << " position " << position;
            }
        }
    }
    // The worked values: -6 dB law fully right, and the 7 dB law's centre.
    pan->setParameter(2, 4.0f);
    pan->setParameter(1, 1.0f);
    pan->start(60, 100);
    render();
    EXPECT_NEAR(output().channel[0][9], 0.0, 1e-7);
    EXPECT_NEAR(output().channel[1][9], 0.5 * 1.99526, 1e-5);
    EXPECT_EQ(pan->lawNumber(), 4);
    pan->setParameter(2, 7.0f);
    pan->setParameter(1, 0.5f);
    pan->start(60, 100);
    render();
    EXPECT_NEAR(output().channel[0][9], 1.0 / 2.2387, 1e-4); // c = 2.239, limited to 1 on each side
}

TEST_F(Pan, RoutedPositionRampsAcrossSubBlocksAndOnIntoTheNextBlock) {
    pan->setParameter(2, 2.0f);
    routeRamp(0.0f, 1.0f, 4); // position 0 -> 1 across each block, a breakpoint every 4 frames
    render();
    const double c = centreGainOf(-3.0);
    auto rightGain = [c](int t) { return parabolaSideGain(t / 256.0, c) / c; };
    const SignalBuffer& out = output();
    // Linear between the gains at the sub-block ends: no steps inside the block.
    for (int i = 0; i < kBlockFrames; ++i) {
        const int k = i / 4;
        const double expected =
            rightGain(4 * k) + (i - 4 * k) / 4.0 * (rightGain(4 * k + 4) - rightGain(4 * k));
        ASSERT_NEAR(out.channel[1][i], 0.5 * expected, 1e-5) << i;
    }
    // The next block starts where this one ended (the ramp source jumps back to 0) and reaches the
    // new target at the first sub-block's end.
    render();
    EXPECT_NEAR(out.channel[1][0], 0.5 * rightGain(256), 1e-5);
    EXPECT_NEAR(out.channel[1][4], 0.5 * rightGain(4), 1e-5);
}

TEST_F(Pan, ChangesGlideWhileSoundingAndJumpAfterStart) {
    pan->setParameter(2, 2.0f);
    pan->setParameter(1, 0.0f);
    render();
    const double centreScale = 1.0 / centreGainOf(-3.0);
    EXPECT_NEAR(output().channel[0][0], centreScale, 1e-5);
    pan->setParameter(1, 1.0f); // hard right: glides, the block starts where it was
    render();
    EXPECT_NEAR(output().channel[0][0], centreScale, 1e-5);
    EXPECT_GT(output().channel[0][255], 0.5);
    // A note start drops the glide, and the gains start on the new position at once.
    pan->start(60, 100);
    render();
    for (int i : {0, 128, 255}) {
        EXPECT_NEAR(output().channel[0][i], 0.0, 1e-7) << i;
        EXPECT_NEAR(output().channel[1][i], 0.5 * centreScale, 1e-5) << i;
    }
}

TEST_F(Pan, SilentWithoutInputAndFiniteForAnyValue) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const float values[] = {nan, inf, -inf, 1e30f, -1e30f};
    for (float law : values) {
        for (float position : values) {
            pan->setParameter(2, law);
            pan->setParameter(1, position);
            render();
            for (int c = 0; c < 2; ++c) {
                for (int i = 0; i < kBlockFrames; ++i) {
                    ASSERT_TRUE(std::isfinite(output().channel[c][i])) << law << " " << position;
                }
            }
        }
    }
    // A module with nothing connected writes silence over whatever its buffer held.
    pan->inputs[0] = {};
    output().channel[0][3] = 1.0f;
    pan->process(kBlockFrames);
    EXPECT_EQ(output().channel[0][3], 0.0f);
    pan->activeMark = false;
    EXPECT_FALSE(pan->isActive(true));
}

} // namespace
} // namespace tonegraph
