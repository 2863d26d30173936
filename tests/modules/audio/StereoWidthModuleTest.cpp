#include "modules/audio/StereoWidthModule.h"
#include "modules/audio/StereoTestPatch.h"

namespace tonegraph {
namespace {

// Left 1, right 0.25: mid 0.625, side (right - left) / 2 = -0.375.
class StereoWidth : public testing::StereoPatch {
protected:
    StereoWidth() {
        source(1, 1.0f, 0.25f);
        width = &placeOutput<StereoWidthModule>();
        connect(1, kOut, 0);
    }
    StereoWidthModule* width = nullptr;
};

struct WidthCase {
    float width;
    float left;
    float right;
};

TEST_F(StereoWidth, ScalesTheSideAgainstTheMid) {
    const WidthCase cases[] = {
        {0.0f, 0.625f, 0.625f},                             // mono
        {0.5f, 1.0f, 0.25f},                                // unchanged
        {1.0f, 1.375f, -0.125f},                            // side doubled
        {0.25f, 0.8125f, 0.4375f}, {3.0f, 1.375f, -0.125f}, // limited to 1
        {-2.0f, 0.625f, 0.625f},                            // limited to 0
    };
    for (const WidthCase& widthCase : cases) {
        width->setParameter(1, widthCase.width);
        width->start(60, 100);
        render();
        for (int i : {0, 255}) {
            EXPECT_NEAR(output().channel[0][i], widthCase.left, 1e-6) << widthCase.width;
            EXPECT_NEAR(output().channel[1][i], widthCase.right, 1e-6) << widthCase.width;
        }
    }
}

TEST_F(StereoWidth, RoutedWidthFollowsEveryFrame) {
    routeRamp(0.0f, 1.0f, 1); // width 0 -> 1 across the block, a breakpoint on every frame
    render();
    for (int i = 0; i < kBlockFrames; ++i) {
        const double side = -0.75 * i / 256.0; // (right - left) scaled by the width at frame i
        ASSERT_NEAR(output().channel[0][i], 0.625 - side, 1e-5) << i;
        ASSERT_NEAR(output().channel[1][i], 0.625 + side, 1e-5) << i;
    }
}

} // namespace
} // namespace tonegraph
