#include "modules/audio/CrossfadeModule.h"
#include "modules/audio/StereoTestPatch.h"

#include <cmath>

namespace tonegraph {
namespace {

using testing::centreGainOf;
using testing::parabolaSideGain;

// Input 0 only on the left, input 1 only on the right: each output channel shows one input's gain.
class Crossfade : public testing::StereoPatch {
protected:
    Crossfade() {
        source(1, 1.0f, 0.0f);
        source(2, 0.0f, 1.0f);
        fade = &placeOutput<CrossfadeModule>();
    }
    CrossfadeModule* fade = nullptr;
};

struct FadeCase {
    float position;
    float lawValue; // NaN: never set
    double gain0;
    double gain1;
};

TEST_F(Crossfade, LawWeighsTheTwoInputs) {
    connect(1, kOut, 0);
    connect(2, kOut, 1);
    const double c4 = centreGainOf(-6.0);
    const FadeCase cases[] = {
        {0.0f, 2.0f, 1.0, 0.0},
        {1.0f, 2.0f, 0.0, 1.0},
        {0.5f, 2.0f, 0.70795, 0.70795},
        {0.5f, 0.0f, 1.0, 1.0},
        {0.25f, 4.0f, parabolaSideGain(0.75, c4), parabolaSideGain(0.25, c4)},
        {0.5f, -10.0f, centreGainOf(-10.0), centreGainOf(-10.0)},
        {-3.0f, 2.0f, 1.0, 0.0},         // positions beyond the ends act as the ends
        {0.5f, std::nanf(""), 0.5, 0.5}, // without a law the blend is linear
    };
    for (const FadeCase& fadeCase : cases) {
        fade = &placeOutput<CrossfadeModule>();
        connect(1, kOut, 0);
        connect(2, kOut, 1);
        if (!std::isnan(fadeCase.lawValue)) {
            fade->setParameter(2, fadeCase.lawValue);
        }
        fade->setParameter(1, fadeCase.position);
        render();
        for (int i : {0, 255}) {
            EXPECT_NEAR(output().channel[0][i], fadeCase.gain0, 1e-5)
                << fadeCase.position << " " << fadeCase.lawValue;
            EXPECT_NEAR(output().channel[1][i], fadeCase.gain1, 1e-5)
                << fadeCase.position << " " << fadeCase.lawValue;
        }
    }
}

TEST_F(Crossfade, AnInputThatComesAliveStartsAtItsFullGain) {
    connect(2, kOut, 1); // input 0 stays unconnected
    fade->setParameter(2, 2.0f);
    fade->setParameter(1, 0.5f);
    render();
    EXPECT_EQ(output().channel[0][100], 0.0f);
    EXPECT_NEAR(output().channel[1][100], 0.70795, 1e-5);
    EXPECT_TRUE(in.audioPatch.active); // input 1 alone keeps the crossfade active
    // The new input's gain starts on its value instead of ramping up from nothing.
    connect(1, kOut, 0);
    render();
    EXPECT_NEAR(output().channel[0][0], 0.70795, 1e-5);
    EXPECT_NEAR(output().channel[1][0], 0.70795, 1e-5);
}

} // namespace
} // namespace tonegraph
