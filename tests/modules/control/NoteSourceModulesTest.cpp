/*
 * Checks the control sources that read note and controller state (key tracking, velocity and the
 * two controller modules) on an instrument driven only through posted events and rendered block by
 * block. Each test posts edits, parameters or notes, then renders, so the events take effect in
 * the block that follows. Outputs are read from modules by slot, in a voice's control patch or in
 * the instrument's own control patch.
 */
#include "modules/control/ControlProbe.h"
#include "modules/control/ControllerAModule.h"
#include "modules/control/ControllerBModule.h"
#include "modules/control/KeyTrackModule.h"
#include "modules/control/VelocityModule.h"

#include <gtest/gtest.h>

namespace tonegraph {
namespace {

using testing::controlAddress;
using testing::createCommand;

// Addresses of instrument-wide settings, posted through postParameter just like module parameter
// addresses.
constexpr int kSettingsMode = 3000010;
constexpr int kSettingsGlideTime = 3000020;
constexpr int kSettingsGlideShape = 3000030;
constexpr int kSettingsRetrigger = 3000040;

// An instrument built through its events, rendered block by block.
class NoteSources : public ::testing::Test {
protected:
    NoteSources()
        : rendering(testing::makeRenderingInstrument()), song(*rendering), master(2, kBlockFrames) {}

    // Clearing the master first gives each block's mix a silent start; advancing the beat after
    // rendering moves the song on for the next block.
    void renderBlock() {
        master.clear();
        song.render(master);
        song.advanceBeat();
    }
    // Reads output 0 of the module placed at this slot of a voice's control patch; the slot must
    // already hold a module.
    const SignalBuffer& voiceOutput(int voice, int slot) {
        return *song.voice(voice).controlPatch.moduleAt(slot)->outputs[0];
    }
    const SignalBuffer& instrumentOutput(int slot) { return *song.controlPatch.moduleAt(slot)->outputs[0]; }
    // Posts the two controller targets as separate events, A first; the controller values then
    // move toward them over the following blocks.
    void postControlTargets(float a, float b) {
        Event event;
        event.code = static_cast<int>(EventCode::SetControlA);
        event.value = a;
        song.post(event);
        event.code = static_cast<int>(EventCode::SetControlB);
        event.value = b;
        song.post(event);
    }

    std::unique_ptr<Instrument> rendering;
    Instrument& song;
    SignalBuffer master;
};

TEST_F(NoteSources, KeyTrackIsTheDistanceFromTheReferenceKey) {
    song.postEdit(createCommand(kControlPatch, 5, 16));
    struct Case {
        int reference;
        int key;
        double expected; // (key - reference) / 127
    };
    // Expected is (key - reference) / 127: for example, key 72 against reference 60 gives 12 / 127
    // = 0.0944882, and a key below the reference gives a negative value.
    const Case cases[] = {
        {60, 60, 0.0},  {60, 72, 0.0944882},  {60, 48, -0.0944882}, {0, 127, 1.0},
        {127, 0, -1.0}, {64, 100, 0.2834646}, {0, 0, 0.0},
    };
    for (const Case& c : cases) {
        song.postParameter(controlAddress(16, 1), static_cast<float>(c.reference));
        song.postNoteOn(c.key, 100);
        renderBlock();
        const SignalBuffer& out = voiceOutput(0, 16);
        EXPECT_EQ(out.length, 1);
        EXPECT_NEAR(out.sampleAt(0), c.expected, 1e-6) << c.reference << " " << c.key;
        EXPECT_NEAR(out.controlEnd, c.expected, 1e-6) << c.reference << " " << c.key;
        // Releasing the key and rendering once lets the next case's note be read from voice 0
        // again.
        song.postNoteOff(c.key);
        renderBlock();
    }
}

TEST_F(NoteSources, KeyTrackFollowsAGlide) {
    song.postEdit(createCommand(kControlPatch, 5, 16));
    song.postParameter(controlAddress(16, 1), 48.0f);
    song.postParameter(kSettingsMode, 1.0f); // monophonic, legato notes glide
    song.postParameter(kSettingsGlideTime, 0.05f);
    song.postParameter(kSettingsGlideShape, 0.5f);
    song.postParameter(kSettingsRetrigger, 128.0f);
    song.postNoteOn(48, 100);
    renderBlock();
    song.postNoteOn(60, 100);
    float previousEnd = 0.0f;
    for (int b = 0; b < 15; ++b) {
        renderBlock();
        const SignalBuffer& pitch = song.voice(0).pitch;
        const SignalBuffer& out = voiceOutput(0, 16);
        // The key track copies the voice's gliding pitch at both ends of each block, so its start
        // must equal the previous block's end and it must never fall while gliding up.
        EXPECT_NEAR(out.sampleAt(0), (pitch.channel[0][0] - 48.0) / 127.0, 1e-6) << b;
        EXPECT_NEAR(out.controlEnd, (pitch.controlEnd - 48.0) / 127.0, 1e-6) << b;
        EXPECT_EQ(out.sampleAt(0), previousEnd) << "continuous from block to block";
        EXPECT_GE(out.controlEnd, out.sampleAt(0));
        previousEnd = out.controlEnd;
    }
    // After 15 blocks the glide from 48 to 60 has arrived: (60 - 48) / 127.
    EXPECT_NEAR(previousEnd, 12.0 / 127.0, 1e-6); // arrived after 0.05 s
}

TEST_F(NoteSources, VelocityOverATableOfVelocities) {
    song.postEdit(createCommand(kControlPatch, 6, 17));
    struct Case {
        int velocity;
        double expected;
    };
    // Expected is velocity / 127: 64 gives 0.5039370, and 0 and 127 give the ends of the range.
    for (const Case& c :
         {Case{0, 0.0}, Case{1, 0.0078740}, Case{64, 0.5039370}, Case{100, 0.7874016}, Case{127, 1.0}}) {
        song.postNoteOn(60, c.velocity);
        for (int b = 0; b < 4; ++b) {
            renderBlock();
            const SignalBuffer& out = voiceOutput(0, 17);
            EXPECT_EQ(out.length, 1);
            EXPECT_NEAR(out.sampleAt(0), c.expected, 1e-6) << c.velocity;
            EXPECT_EQ(out.controlEnd, out.sampleAt(0)) << "constant over the note";
        }
        song.postNoteOff(60);
        renderBlock();
    }
}

TEST_F(NoteSources, ControllersRampFromTheLastBlocksValue) {
    song.postNoteOn(60, 100); // the instrument control patch runs while the instrument sounds
    postControlTargets(0.5f, -0.25f);
    for (int b = 0; b < 200; ++b) {
        renderBlock();
    }
    // Two hundred blocks are enough for controller A to reach its target before the modules exist.
    ASSERT_NEAR(song.controlValueA, 0.5f, 1e-4);
    // Created once the values have settled: the first block still rises from 0.
    song.postEdit(createCommand(kControlPatch, 3, 2));
    song.postEdit(createCommand(kControlPatch, 4, 3));
    renderBlock();
    for (const int slot : {2, 3}) {
        const SignalBuffer& out = instrumentOutput(slot);
        const float value = slot == 2 ? song.controlValueA : song.controlValueB;
        EXPECT_EQ(out.length, 1);
        EXPECT_EQ(out.sampleAt(0), 0.0f);
        EXPECT_EQ(out.controlEnd, value);
        EXPECT_NEAR(out.sampleAt(128), value / 2.0, 1e-6);
    }
    renderBlock();
    EXPECT_NEAR(instrumentOutput(2).sampleAt(200), 0.5, 1e-4); // flat once settled
    EXPECT_NEAR(instrumentOutput(3).sampleAt(200), -0.25, 1e-4);

    // A new target: each block runs from the previous block's value to the present one.
    postControlTargets(-1.0f, 1.0f);
    // Each block is a linear ramp from the value before the render to the value after it, so frame
    // 64 lies a quarter of the way along the ramp.
    for (int b = 0; b < 30; ++b) {
        const float beforeA = song.controlValueA;
        const float beforeB = song.controlValueB;
        renderBlock();
        EXPECT_EQ(instrumentOutput(2).sampleAt(0), beforeA) << b;
        EXPECT_EQ(instrumentOutput(2).controlEnd, song.controlValueA) << b;
        EXPECT_EQ(instrumentOutput(3).sampleAt(0), beforeB) << b;
        EXPECT_EQ(instrumentOutput(3).controlEnd, song.controlValueB) << b;
        EXPECT_NEAR(instrumentOutput(2).sampleAt(64), beforeA + (song.controlValueA - beforeA) / 4.0, 1e-6);
    }
    // After 30 blocks, A has passed 0 on its way from 0.5 toward the new target of -1.
    EXPECT_LT(song.controlValueA, 0.0f);
}

} // namespace
} // namespace tonegraph
