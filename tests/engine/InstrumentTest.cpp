#include "engine/TestModules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tonegraph {
namespace {

using testing::makeInstrument;

class Notes : public ::testing::Test {
protected:
    Notes() : instrument(makeInstrument()), in(*instrument) {}
    int voiceOf(int key) const {
        for (int v = 0; v < kVoiceCount; ++v) {
            if (in.voice(v).key == key && in.voice(v).gate) {
                return v;
            }
        }
        return -1;
    }
    std::vector<int> stack() const { return {in.keyStack, in.keyStack + in.keyCount}; }
    std::unique_ptr<Instrument> instrument;
    Instrument& in;
};

TEST_F(Notes, PolyphonicNotesTakeFreeVoicesAndARepeatedKeyReleasesItsVoice) {
    in.noteOn(60, 100);
    in.noteOn(64, 90);
    EXPECT_EQ(voiceOf(60), 0);
    EXPECT_EQ(voiceOf(64), 1);
    EXPECT_EQ(in.currentVoice, &in.voice(1));
    EXPECT_TRUE(in.sounding);
    auto& probe = testing::placeModule(
        in.voice(0).controlPatch, std::make_unique<testing::RecordingModule>(&in.voice(0), &in, 16, 0, 1));
    in.noteOn(60, 80);
    // Released first, so its voice is free again and plays the key afresh.
    EXPECT_EQ(probe.releaseCount, 1);
    EXPECT_EQ(probe.startCount, 1);
    EXPECT_EQ(probe.lastStart, std::make_pair(60, 80));
    EXPECT_EQ(voiceOf(60), 0);
    EXPECT_EQ(stack(), (std::vector<int>{64, 60}));
}

TEST_F(Notes, NoteOffMakesTheHighestBusyVoiceOfTheTopKeyCurrent) {
    // Voices whose patches keep them busy after release (a sounding release tail).
    for (int v = 0; v < kVoiceCount; ++v) {
        Voice& voice = in.voice(v);
        testing::placeModule(voice.audioPatch, std::make_unique<testing::RecordingModule>(&voice, &in, 32));
        voice.endByPatch = voice.audioPatch.mayEnd;
    }
    auto playHeld = [this](int key) { in.noteOn(key, 100); };
    playHeld(60);
    playHeld(60); // releases voice 0, which stays busy, and plays voice 1
    playHeld(60);
    playHeld(64);
    EXPECT_EQ(stack(), (std::vector<int>{60, 64}));
    EXPECT_EQ(in.voice(3).key, 64);
    in.noteOff(64);
    EXPECT_FALSE(in.voice(3).gate);
    EXPECT_EQ(in.currentVoice, &in.voice(2));
    in.noteOff(60);
    EXPECT_EQ(in.currentVoice, nullptr);
}

TEST_F(Notes, StealingPrefersReleasedVoicesOfTheSameKeyThenLowIndices) {
    for (int v = 0; v < kVoiceCount; ++v) {
        in.noteOn(30 + v, 100);
    }
    for (int v = 0; v < kVoiceCount; ++v) {
        in.voice(v).level[0] = in.voice(v).level[1] = 2.0f; // all equally loud
    }
    // A released voice scores 400 more; here voices 5 and 9 are released and also kept busy by
    // their patches (as a sounding release would).
    for (int v : {5, 9}) {
        in.voice(v).releaseNote();
        in.voice(v).endByPatch = true;
        in.voice(v).patchActive = true;
    }
    EXPECT_EQ(in.chooseVoice(100), 5);    // equal scores: the lower index
    EXPECT_EQ(in.chooseVoice(30 + 9), 9); // same key as a released voice: 800 points
    in.voice(20).level[0] = in.voice(20).level[1] = 0.0f;
    EXPECT_EQ(in.chooseVoice(100), 20); // quiet (+500) beats released and loud (+400 +9)
    // Levels that are not numbers count as no score; with nothing above zero voice 0 is taken.
    for (int v = 0; v < kVoiceCount; ++v) {
        in.voice(v).gate = true;
        in.voice(v).level[0] = NAN;
    }
    EXPECT_EQ(in.chooseVoice(100), 0);
}

TEST_F(Notes, MonophonicLegatoGlidesAndFallsBackToHeldKeys) {
    in.applySetting(1, 1.0f);
    in.applySetting(2, 0.2f);
    in.applySetting(3, 0.5f);
    in.applySetting(4, 128.0f);
    in.noteOn(60, 100);
    Voice& v = in.voice(0);
    EXPECT_EQ(in.currentVoice, &v);
    in.noteOn(64, 127);
    EXPECT_EQ(in.currentVoice, &v);
    EXPECT_FALSE(in.voice(1).gate); // legato: no second voice
    EXPECT_EQ(v.key, 64);
    EXPECT_EQ(v.velocity, 100);
    // A glide of 0.2 s arrives after 35 blocks of 256 frames (8820 frames).
    for (int block = 1; block <= 35; ++block) {
        v.computeBlockPitch(kBlockFrames);
        const float t = std::min(1.0f, block * 256.0f / 8820.0f);
        EXPECT_NEAR(v.pitch.controlEnd, 60.0f + 4.0f * t, 1e-4) << block; // shape 0.5: a straight line
    }
    EXPECT_EQ(v.pitch.controlEnd, 64.0f);
    in.noteOff(64);
    EXPECT_EQ(v.key, 60); // glides back to the key still held
    EXPECT_TRUE(v.gate);
    in.noteOff(60);
    EXPECT_FALSE(v.gate);
    EXPECT_EQ(in.currentVoice, nullptr);
}

TEST_F(Notes, GlideShapeSetsTheFractionDoneAtHalfTime) {
    for (float shape : {0.1f, 0.25f, 0.9f, 1.0f}) {
        Voice& v = in.voice(3);
        v.startNote(40, 100, true);
        v.glideTo(52, 512.0f / 44100.0f, shape); // two blocks
        v.computeBlockPitch(kBlockFrames);
        EXPECT_NEAR(v.pitch.channel[0][0], 40.0f, 1e-5);
        EXPECT_NEAR(v.pitch.controlEnd, 40.0f + 12.0f * shape, 1e-3) << shape;
        v.computeBlockPitch(kBlockFrames);
        EXPECT_NEAR(v.pitch.controlEnd, 52.0f, 1e-4);
    }
    // Shapes that would put a pole in the curve, and a zero glide time, still arrive cleanly.
    for (float shape : {0.0f, -1.0f, 2.0f, NAN}) {
        Voice& v = in.voice(4);
        v.startNote(40, 100, true);
        v.glideTo(52, 0.0f, shape);
        v.computeBlockPitch(kBlockFrames);
        EXPECT_EQ(v.pitch.controlEnd, 52.0f) << shape;
        v.glideTo(40, 512.0f / 44100.0f, shape);
        v.computeBlockPitch(kBlockFrames);
        EXPECT_TRUE(std::isfinite(v.pitch.controlEnd));
        EXPECT_GT(v.pitch.controlEnd, 40.0f);
        EXPECT_LT(v.pitch.controlEnd, 52.0f);
    }
}

TEST_F(Notes, MonophonicRetriggerStartsAFreshVoiceAndForgetsOtherKeys) {
    in.applySetting(1, 1.0f);
    in.applySetting(4, 100.0f);
    in.noteOn(60, 110);
    in.noteOn(62, 50); // soft: legato
    in.noteOn(67, 120);
    EXPECT_FALSE(in.voice(0).gate);
    EXPECT_EQ(in.currentVoice, &in.voice(1));
    EXPECT_EQ(in.voice(1).key, 67);
    EXPECT_EQ(stack(), (std::vector<int>{67}));
}

TEST_F(Notes, SwitchingToMonophonicKeepsOnlyTheCurrentVoice) {
    in.noteOn(60, 100);
    in.noteOn(64, 100);
    in.noteOn(67, 100);
    in.applySetting(1, 1.0f);
    EXPECT_FALSE(in.voice(0).gate);
    EXPECT_FALSE(in.voice(1).gate);
    EXPECT_TRUE(in.voice(2).gate);
    EXPECT_EQ(stack(), (std::vector<int>{67}));
}

TEST_F(Notes, MonophonicVoiceThatEndedByItselfIsReplaced) {
    in.applySetting(1, 1.0f);
    in.applySetting(4, 128.0f);
    in.noteOn(60, 100);
    Voice& first = in.voice(0);
    // Its patch has ended although the key is held.
    first.endByPatch = true;
    first.patchActive = false;
    in.sounding = false;
    in.noteOn(62, 100);
    EXPECT_TRUE(in.sounding);
    EXPECT_EQ(in.currentVoice->key, 62);
    EXPECT_TRUE(in.currentVoice->gate);
}

TEST_F(Notes, AllNotesOffReleasesEveryHeldVoice) {
    in.noteOn(60, 100);
    in.noteOn(61, 100);
    in.allNotesOff();
    EXPECT_EQ(in.keyCount, 0);
    EXPECT_EQ(in.currentVoice, nullptr);
    EXPECT_FALSE(in.voice(0).gate);
    EXPECT_FALSE(in.voice(1).gate);
}

TEST_F(Notes, KeysOutsideTheNoteRangeAreIgnored) {
    for (int key : {-1, 128, 1000000}) {
        in.postNoteOn(key, 100);
        in.postNoteOff(key);
    }
    in.processEvents(kBlockFrames);
    EXPECT_EQ(in.keyCount, 0);
    EXPECT_FALSE(in.sounding);
    EXPECT_EQ(in.diagnostics.ignoredEvents, 6);
    // A full range of distinct keys fits the stack.
    for (int key = 0; key < kKeyCount; ++key) {
        in.noteOn(key, 100);
    }
    in.noteOn(5, 100);
    EXPECT_EQ(in.keyCount, kKeyCount);
    EXPECT_EQ(in.keyStack[kKeyCount - 1], 5);
}

} // namespace
} // namespace tonegraph
