/*
 * Checks that the split module sends a stereo source's left channel to output 0 and its right to
 * output 1, with the other channel zeroed, and that clearing its input gives silence.
 */
#include "modules/audio/ChannelSplitModule.h"
#include "modules/audio/StereoTestPatch.h"

namespace tonegraph {
namespace {

using ChannelSplit = testing::StereoPatch;

TEST_F(ChannelSplit, SeparatesTheChannelsAndIsSilentWithoutInput) {
    source(1, 0.75f, -0.5f);
    auto& split = placeOutput<ChannelSplitModule>();
    connect(1, kOut, 0);
    render();
    for (int i : {0, 255}) {
        EXPECT_EQ(output(0).channel[0][i], 0.75f);
        EXPECT_EQ(output(0).channel[1][i], 0.0f);
        EXPECT_EQ(output(1).channel[0][i], 0.0f);
        EXPECT_EQ(output(1).channel[1][i], -0.5f);
    }
    EXPECT_NE(output(0).channel[0], output(1).channel[0]);
    // The block is processed directly with the connection cleared, so any leftover rendered values
    // must be overwritten with zeros.
    split.inputs[0] = {};
    split.process(kBlockFrames);
    for (int i = 0; i < kBlockFrames; ++i) {
        ASSERT_EQ(output(0).channel[0][i], 0.0f) << i;
        ASSERT_EQ(output(1).channel[1][i], 0.0f) << i;
    }
}

} // namespace
} // namespace tonegraph
