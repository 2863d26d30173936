/*
 * Renders blocks through a fixture whose voices each add a constant 0.25 to the output. The tests
 * check what the engine does around that signal: the DC blocker, the velocity curve, voice
 * summing, silence after a tail, a busy voice keeping the instrument awake, the rate limit on
 * control values, and a render loop that makes no heap allocations. A last test checks what the
 * setup broadcasts set.
 */
#include "AllocationCounter.h"
#include "engine/TestModules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tonegraph {
namespace {

using testing::connectCommand;
using testing::makeInstrument;
using testing::placeModule;
using testing::RecordingModule;

// An instrument whose voices each output a constant 0.25 through slot 5 -> slot 32, summed by
// the voice input in slot 0 and passed to the instrument output in slot 29.
class RenderedInstrument : public ::testing::Test {
protected:
    // Modules are placed first, then the connections go through the queue and processEvents(0)
    // applies them. broadcastFinishBuild comes last, once every patch is built.
    RenderedInstrument() : instrument(makeInstrument()), in(*instrument), master(2, kBlockFrames) {
        placeModule(in.audioPatch, std::make_unique<testing::TestVoiceInput>(&in, 0));
        output = &placeModule(in.audioPatch, std::make_unique<RecordingModule>(nullptr, &in, 29, 1));
        in.postEdit(connectCommand(kInstrumentAudioPatch, 0, 0, 29, 0));
        for (int v = 0; v < kVoiceCount; ++v) {
            Voice& voice = in.voice(v);
            placeModule(voice.audioPatch, std::make_unique<RecordingModule>(&voice, &in, 5, 0)).value = 0.25f;
            auto& out = placeModule(voice.audioPatch, std::make_unique<RecordingModule>(&voice, &in, 32, 4));
            out.canEnd = false; // the voice lives while its key is held
        }
        in.postEdit(connectCommand(kVoiceAudioPatch, 5, 0, 32, 0));
        in.processEvents(0);
        in.broadcastFinishBuild();
    }
    void renderBlock() {
        // Clears master first so nothing from the previous block is left in what the tests read.
        master.clear();
        in.render(master);
        in.advanceBeat();
    }
    std::unique_ptr<Instrument> instrument;
    Instrument& in;
    SignalBuffer master;
    RecordingModule* output = nullptr;
};

// The output module is never processed before a note. Sample n of the first block is 0.25·(1 -
// k)^n, where k ≈ 0.000712. The next block starts at n = 256, showing that the filter keeps its
// state across blocks.
TEST_F(RenderedInstrument, SilentUntilANoteThenTheVoicePassesTheDcBlocker) {
    renderBlock();
    EXPECT_FALSE(in.sounding);
    EXPECT_EQ(output->processCount, 0);
    in.postNoteOn(60, 127);
    renderBlock(); // the note takes effect in the block it was posted before
    EXPECT_TRUE(in.sounding);
    EXPECT_EQ(in.voice(0).endByPatch, false);
    // A constant through a one-pole high-pass: x (1 - k)^n, k = 2 pi 5 / 44100.
    const double k = 2.0 * 3.14159265358979 * 5.0 / 44100.0;
    for (int n : {0, 1, 100, 255}) {
        EXPECT_NEAR(master.channel[0][n], 0.25 * std::pow(1.0 - k, n), 1e-6) << n;
        EXPECT_NEAR(master.channel[1][n], 0.25 * std::pow(1.0 - k, n), 1e-6) << n;
    }
    renderBlock();
    EXPECT_NEAR(master.channel[0][0], 0.25 * std::pow(1.0 - k, 256), 1e-6);
}

// Setting 5 turns the curve on: gain = 10^((v/127·40 - 40)/20). Velocity 127 gives 1 and velocity
// 0 gives 0.01 (-40 dB). Only sample 0 is read, where the DC blocker has not yet lowered the
// level.
TEST_F(RenderedInstrument, VelocityGainFollowsTheFortyDecibelCurve) {
    in.applySetting(5, 1.0f);
    struct Case {
        int velocity;
        double gain;
    };
    for (const Case& c :
         {Case{127, 1.0}, Case{64, std::pow(10.0, (64.0 / 127.0 * 40.0 - 40.0) / 20.0)}, Case{0, 0.01}}) {
        in.allNotesOff();
        for (int i = 0; i < 3; ++i) {
            renderBlock();
        }
        in.postNoteOn(60, c.velocity);
        renderBlock();
        EXPECT_NEAR(master.channel[0][0], 0.25 * c.gain, 1e-7) << c.velocity;
    }
    EXPECT_NEAR(std::pow(10.0, (64.0 / 127.0 * 40.0 - 40.0) / 20.0), 0.10183, 1e-5);
}

TEST_F(RenderedInstrument, VoicesSumAndEndedVoicesStopCosting) {
    in.postNoteOn(60, 127);
    in.postNoteOn(67, 127);
    renderBlock();
    EXPECT_NEAR(master.channel[0][0], 0.5, 1e-6);
    const int before = in.voice(0).audioPatch.moduleAt(5)->hasRun;
    EXPECT_TRUE(before);
    in.postNoteOff(60);
    renderBlock();
    // One block after key 60 is released, voice 0's source stops being processed.
    auto* firstSource = static_cast<RecordingModule*>(in.voice(0).audioPatch.moduleAt(5));
    const int processed = firstSource->processCount;
    renderBlock();
    EXPECT_EQ(firstSource->processCount, processed);
}

TEST_F(RenderedInstrument, FallsSilentOnceTheTailHasPassed) {
    output->ownTail = 0.5f;
    in.postNoteOn(60, 127);
    renderBlock();
    in.postNoteOff(60);
    int blocks = 0;
    while (in.sounding && blocks < 1000) {
        renderBlock();
        ++blocks;
    }
    // Silence must last longer than the half-second tail; the level follower needs a few blocks to
    // fall below the threshold first.
    const int tailBlocks = static_cast<int>(std::ceil(0.5 * 44100.0 / 256.0));
    EXPECT_GE(blocks, tailBlocks);
    EXPECT_LE(blocks, tailBlocks + 4);
    // A silent instrument renders nothing but still takes its events.
    const int processed = output->processCount;
    renderBlock();
    EXPECT_EQ(output->processCount, processed);
    in.postNoteOn(62, 127);
    renderBlock();
    EXPECT_TRUE(in.sounding);
    EXPECT_EQ(in.silentTime, 0.0f);
}

TEST_F(RenderedInstrument, ABusyVoiceKeepsTheInstrumentSoundingThroughSilence) {
    // Every source outputs zero, but the key is held and the voice output cannot end. The
    // instrument therefore stays sounding through 100 blocks, about 0.58 s of silence.
    in.voice(0).audioPatch.moduleAt(5)->setParameter(1, 0.0f);
    for (int v = 0; v < kVoiceCount; ++v) {
        static_cast<RecordingModule*>(in.voice(v).audioPatch.moduleAt(5))->value = 0.0f;
    }
    in.postNoteOn(60, 127);
    for (int i = 0; i < 100; ++i) {
        renderBlock();
    }
    EXPECT_TRUE(in.sounding);
    EXPECT_GT(in.silentTime, 0.5f);
}

TEST_F(RenderedInstrument, ControlValuesApproachTheirTargetsWithARateLimit) {
    in.postNoteOn(60, 127);
    Event target;
    target.code = static_cast<int>(EventCode::SetControlA);
    target.value = 1.0f;
    in.post(target);
    renderBlock();
    // Far from the target, the value rises by 256/44100·9 ≈ 0.0522 per block. Within 0.4 of the
    // target, the remaining distance shrinks by a factor of 1 - 2.5·step, about 0.87 per block.
    const double step = 256.0 / 44100.0 * 9.0;
    EXPECT_NEAR(in.controlValueA, step, 1e-6);
    renderBlock();
    EXPECT_NEAR(in.controlValueA, 2 * step, 1e-6);
    while (1.0f - in.controlValueA > 0.4f) {
        renderBlock();
    }
    const float remaining = 1.0f - in.controlValueA;
    renderBlock();
    EXPECT_NEAR(1.0f - in.controlValueA, remaining * (1.0 - step * 2.5), 1e-6);
}

TEST_F(RenderedInstrument, RenderingAllocatesNothing) {
    in.applySetting(5, 1.0f);
    renderBlock();
    const std::size_t before = testing::heapAllocations();
    for (int block = 0; block < 400; ++block) {
        if (block % 7 == 0) {
            in.postNoteOn(40 + block % 48, 100); // soon all voices are busy: stealing too
        }
        if (block % 11 == 0) {
            // For early blocks, (block - 22) % 48 is negative, so some note-offs are for keys that
            // were never held, such as 18.
            in.postNoteOff(40 + (block - 22) % 48);
        }
        renderBlock();
    }
    EXPECT_EQ(testing::heapAllocations(), before);
}

TEST(InstrumentSetUp, BroadcastsReachEveryVoiceAndModule) {
    // Placing the module with a sample rate and block size of 0 means the values checked come from
    // the broadcasts alone. 0.00014247587 is 2π/44100, which gives coefficients for 5 Hz and 10
    // Hz.
    auto instrument = std::make_unique<Instrument>();
    Instrument& in = *instrument;
    auto& control =
        placeModule(in.controlPatch, std::make_unique<RecordingModule>(nullptr, &in, 1, 0), 0.0f, 0);
    in.broadcastSampleRate(kSampleRate);
    in.setBlockSize(kBlockFrames);
    EXPECT_EQ(control.sampleRate, kSampleRate);
    EXPECT_EQ(in.voice(31).sampleRate, kSampleRate);
    EXPECT_EQ(in.voice(31).blockSize, kBlockFrames);
    EXPECT_FLOAT_EQ(in.voice(0).dcCoefficient, 5.0f * 0.00014247587f);
    EXPECT_FLOAT_EQ(in.voice(0).levelCoefficient, 10.0f * 0.00014247587f);
    in.broadcastFinishBuild();
    EXPECT_EQ(control.finishBuildCount, 1);
    EXPECT_TRUE(in.voice(0).isFirstVoice);
    EXPECT_FALSE(in.voice(1).isFirstVoice);
}

} // namespace
} // namespace tonegraph
