/*
 * Runs events through an instrument's queue and checks what each kind does once processEvents
 * runs. Delayed notes are held back by whole blocks, and unknown codes and overfull posts are
 * dropped. Parameter and route addresses are split into patch kind, slot and parameter. A
 * connection from the shared control patch reaches every voice, and settings and control targets
 * are stored. The last tests check the module factory's kind tables, where an unknown kind ends
 * the process with an exit code chosen per table.
 */
#include "engine/ModuleFactory.h"
#include "engine/TestModules.h"

#include <gtest/gtest.h>

namespace tonegraph {
namespace {

using testing::makeInstrument;
using testing::placeModule;
using testing::RecordingModule;

// Velocity is fixed at 100. The delay is in frames and defaults to zero, so the event is due in
// the next pass.
Event noteOn(int key, int delay = 0) {
    Event event;
    event.code = static_cast<int>(EventCode::NoteOn);
    event.key = key;
    event.velocity = 100;
    event.delay = delay;
    return event;
}

// With 256-frame passes, delay 3 is carried out at once, delay 4 waits one pass and delay 260
// waits two. The key stack shows which pass each note lands in, and that held-back events stay
// ahead of later posts.
TEST(EventQueue, DelayedEventsAreHeldBackInOrder) {
    auto instrument = makeInstrument();
    Instrument& in = *instrument;
    // Delays below four frames are carried out at once; longer ones wait whole blocks.
    ASSERT_TRUE(in.post(noteOn(60, 3)));
    ASSERT_TRUE(in.post(noteOn(61, 4)));
    ASSERT_TRUE(in.post(noteOn(62, 260)));
    ASSERT_TRUE(in.post(noteOn(63, 0)));
    in.processEvents(256);
    EXPECT_EQ(in.keyCount, 2);
    EXPECT_EQ(in.keyStack[0], 60);
    EXPECT_EQ(in.keyStack[1], 63);
    EXPECT_EQ(in.pendingEvents(), 2);
    ASSERT_TRUE(in.post(noteOn(64, 0))); // posted after the pass: behind the held-back events
    in.processEvents(256);
    EXPECT_EQ(in.keyCount, 4);
    EXPECT_EQ(in.keyStack[2], 61);
    EXPECT_EQ(in.keyStack[3], 64);
    in.processEvents(256);
    EXPECT_EQ(in.keyCount, 5);
    EXPECT_EQ(in.keyStack[4], 62);
    EXPECT_EQ(in.pendingEvents(), 0);
}

// None of the listed codes has a handler, so processing consumes them without touching the key
// stack. Filling the queue to kEventQueueCapacity makes one more post fail and count in
// droppedPosts. One pass empties the queue, so posting works again.
TEST(EventQueue, UnknownCodesAreDroppedAndAFullQueueRefusesPosts) {
    auto instrument = makeInstrument();
    Instrument& in = *instrument;
    for (int code : {3, 4, 5, 7, 8, 14, 99, -1}) {
        Event event = noteOn(60);
        event.code = code;
        in.post(event);
    }
    in.processEvents(256);
    EXPECT_EQ(in.keyCount, 0);
    EXPECT_EQ(in.pendingEvents(), 0);
    for (int i = 0; i < kEventQueueCapacity; ++i) {
        ASSERT_TRUE(in.postNoteOff(60));
    }
    EXPECT_FALSE(in.postNoteOn(60, 100));
    EXPECT_EQ(in.diagnostics.droppedPosts, 1);
    in.processEvents(256);
    EXPECT_TRUE(in.postNoteOn(60, 100));
}

// The addresses read as patch kind, a three-digit slot, a two-digit parameter and a final ignored
// digit. For example, 2016030 is kind 2, slot 16, parameter 3. Kind 2 reaches the instrument
// control patch at slot 15 and every voice's control patch at slot 16. Kind 3 holds settings at
// slot 0. Each of the last four addresses adds one to ignoredEvents.
TEST(EventProcessing, ParametersReachTheirPatchesBySlotAndKind) {
    auto instrument = makeInstrument();
    Instrument& in = *instrument;
    auto& instrumentControl =
        placeModule(in.controlPatch, std::make_unique<RecordingModule>(nullptr, &in, 15, 0, 1));
    auto& instrumentAudio =
        placeModule(in.audioPatch, std::make_unique<RecordingModule>(nullptr, &in, 7, 0, 1));
    std::vector<RecordingModule*> voiceControl;
    std::vector<RecordingModule*> voiceOutput;
    for (int v = 0; v < kVoiceCount; ++v) {
        Voice& voice = in.voice(v);
        voiceControl.push_back(
            &placeModule(voice.controlPatch, std::make_unique<RecordingModule>(&voice, &in, 16, 0, 1)));
        voiceOutput.push_back(
            &placeModule(voice.audioPatch, std::make_unique<RecordingModule>(&voice, &in, 32, 4, 1)));
    }
    in.postParameter(2016030, 1.0f); // voice control slot 16, parameter 3, every voice
    in.postParameter(2015030, 2.0f); // instrument control slot 15 only
    in.postParameter(32020, 3.0f);   // voice output module, parameter 2
    in.postParameter(1007019, 4.0f); // instrument audio slot 7, parameter 1, last digit ignored
    in.postParameter(3000010, 1.0f); // setting 1: monophonic
    in.postParameter(3001010, 0.0f); // a settings address with another slot does nothing
    in.postParameter(99000, 5.0f);   // voice audio slot 99 does not exist
    in.postParameter(1040010, 5.0f); // instrument audio slot 40 does not exist
    in.postParameter(5000010, 5.0f); // no patch kind 5
    in.processEvents(0);
    for (int v = 0; v < kVoiceCount; ++v) {
        ASSERT_EQ(voiceControl[v]->parameterCalls.size(), 1u);
        EXPECT_EQ(voiceControl[v]->parameterCalls[0], std::make_pair(3, 1.0f));
        ASSERT_EQ(voiceOutput[v]->parameterCalls.size(), 1u);
        EXPECT_EQ(voiceOutput[v]->parameterCalls[0], std::make_pair(2, 3.0f));
    }
    ASSERT_EQ(instrumentControl.parameterCalls.size(), 1u);
    EXPECT_EQ(instrumentControl.parameterCalls[0], std::make_pair(3, 2.0f));
    ASSERT_EQ(instrumentAudio.parameterCalls.size(), 1u);
    EXPECT_EQ(instrumentAudio.parameterCalls[0], std::make_pair(1, 4.0f));
    EXPECT_EQ(in.mode, 1);
    EXPECT_EQ(in.diagnostics.ignoredEvents, 4);
}

// Slot 17 exists only in the voices, so one command gives every voice's module the shared slot 3
// as a source, and that source counts one consumer per voice. The backward link from 18 to 17 is
// kept in inputs[0].source, but inputModule(0) gives null because the source comes later in slot
// order.
TEST(EventProcessing, ConnectionsFromInstrumentControlReachEveryVoice) {
    auto instrument = makeInstrument();
    Instrument& in = *instrument;
    auto& lfo = placeModule(in.controlPatch, std::make_unique<RecordingModule>(nullptr, &in, 3, 0, 1));
    for (int v = 0; v < kVoiceCount; ++v) {
        Voice& voice = in.voice(v);
        placeModule(voice.controlPatch, std::make_unique<RecordingModule>(&voice, &in, 17, 2, 1));
        placeModule(voice.controlPatch, std::make_unique<RecordingModule>(&voice, &in, 18, 2, 1));
    }
    in.postEdit(testing::connectCommand(kControlPatch, 3, 0, 17, 1));
    in.postEdit(testing::connectCommand(kControlPatch, 18, 0, 17, 0)); // inside each voice, backwards
    in.processEvents(0);
    for (int v = 0; v < kVoiceCount; ++v) {
        const Module& reader = *in.voice(v).controlPatch.moduleAt(17);
        EXPECT_EQ(reader.inputModule(1), &lfo);
        EXPECT_EQ(reader.inputs[0].source, in.voice(v).controlPatch.moduleAt(18));
        EXPECT_EQ(reader.inputModule(0), nullptr); // the source sits in a later slot
    }
    EXPECT_EQ(lfo.consumerCount[0], kVoiceCount);
}

// In each route, the second field is the target address, with parameters counted from one (4002 is
// voice audio slot 4, params[1]). The third field is the source: slot 16 in each voice, or the
// shared slot 0. A voice source on the instrument's effect is stored with a null source but keeps
// its routeId and is not ignored. Only the missing parameter and the empty slot count as ignored.
TEST(EventProcessing, RoutesReadTheVoicesOwnOrTheSharedControlModule) {
    auto instrument = makeInstrument();
    Instrument& in = *instrument;
    auto& shared = placeModule(in.controlPatch, std::make_unique<RecordingModule>(nullptr, &in, 0, 0, 1));
    for (int v = 0; v < kVoiceCount; ++v) {
        Voice& voice = in.voice(v);
        placeModule(voice.controlPatch, std::make_unique<RecordingModule>(&voice, &in, 16, 0, 1));
        placeModule(voice.audioPatch, std::make_unique<RecordingModule>(&voice, &in, 4, 1, 1, 2));
    }
    auto& effect = placeModule(in.audioPatch, std::make_unique<RecordingModule>(nullptr, &in, 6, 1, 1, 1));
    in.postRoute({1, 4001, 2016000, 0, 1.5f});
    in.postRoute({1, 4002, 2000000, 0, 2.5f});
    in.postRoute({1, 1006001, 2000000, 0, 3.5f});
    in.postRoute({1, 1006001, 2016000, 0, 1.0f}); // a voice control module cannot drive the instrument
    in.postRoute({1, 1006002, 2000000, 0, 1.0f}); // the effect has one parameter
    in.postRoute({1, 9001, 2000000, 0, 1.0f});    // empty target slot
    in.processEvents(0);
    for (int v = 0; v < kVoiceCount; ++v) {
        const Module& target = *in.voice(v).audioPatch.moduleAt(4);
        EXPECT_EQ(target.params[0].routes[0].source, in.voice(v).controlPatch.moduleAt(16));
        EXPECT_EQ(target.params[0].routes[0].amount, 1.5f);
        EXPECT_EQ(target.params[1].routes[0].source, &shared);
    }
    EXPECT_EQ(effect.params[0].routes[0].source, &shared);
    EXPECT_EQ(effect.params[0].routes[0].amount, 3.5f);
    EXPECT_EQ(effect.params[0].routes[1].source, nullptr);
    EXPECT_EQ(effect.params[0].routes[1].routeId, 2016000);
    EXPECT_EQ(in.diagnostics.ignoredEvents, 2);
}

// Settings 2 to 5 set glideTime, glideShape, retriggerVelocity and velocityGain, and 100.9 is cut
// to 100. Mode 2 and setting 6 are refused, leaving mode at 0, and they are the two ignored
// events. Control events store their values as targets directly, negative ones included.
TEST(EventProcessing, SettingsAndControlTargets) {
    auto instrument = makeInstrument();
    Instrument& in = *instrument;
    in.postParameter(3000020, 0.2f);
    in.postParameter(3000030, 0.25f);
    in.postParameter(3000040, 100.9f);
    in.postParameter(3000050, 1.0f);
    in.postParameter(3000010, 2.0f); // no such mode
    in.postParameter(3000060, 1.0f); // no such setting
    Event control;
    control.code = static_cast<int>(EventCode::SetControlA);
    control.value = 0.75f;
    in.post(control);
    control.code = static_cast<int>(EventCode::SetControlB);
    control.value = -1.0f;
    in.post(control);
    in.processEvents(0);
    EXPECT_EQ(in.glideTime, 0.2f);
    EXPECT_EQ(in.glideShape, 0.25f);
    EXPECT_EQ(in.retriggerVelocity, 100);
    EXPECT_EQ(in.velocityGain, 1);
    EXPECT_EQ(in.mode, 0);
    EXPECT_EQ(in.controlTargetA, 0.75f);
    EXPECT_EQ(in.controlTargetB, -1.0f);
    EXPECT_EQ(in.diagnostics.ignoredEvents, 2);
}

// --- Kind tables ----------------------------------------------------------------------------

// The exit code as the test sees it: Windows keeps the whole value, POSIX its low eight bits.
constexpr int exitStatus(int code) {
#ifdef _WIN32
    return code;
#else
    // For example, an expected code of -10 becomes 246 here.
    return code & 0xFF;
#endif
}

// Gives the patch that receives the create command, the module type, the slot sent as
// sourceModule, and the expected exit status.
struct UnknownKindCase {
    int patchKind;
    int type;
    int slot;
    int exitCode;
};

// Each case runs in a child process that applies one create command, and the process must end with
// stderr matching "unknown". Audio tables exit with the type itself, so type 0 exits with 0. In
// the control patch, slot 3 selects the instrument table and slot 20 the voice table.
// std::exit(100) catches a create that returns normally, since no case expects 100.
TEST(ModuleFactoryDeathTest, UnknownKindsEndTheProcessWithTheirTablesCode) {
    const UnknownKindCase cases[] = {
        {kVoiceAudioPatch, 4, 1, 4},             // the voice-sum input exists only in the instrument patch
        {kVoiceAudioPatch, 12, 1, 12},           // reverb: instrument only
        {kVoiceAudioPatch, 40, 1, 40},           // beyond the table
        {kInstrumentAudioPatch, 2, 1, 2},        // envelope amplifier: voice only
        {kInstrumentAudioPatch, 0, 1, 0},        // the oscillator: voice only, and exit code 0
        {kControlPatch, 1, 3, exitStatus(-10)},  // an envelope in the instrument control patch
        {kControlPatch, 3, 20, exitStatus(-11)}, // a controller source in a voice control patch
        {kControlPatch, 12, 20, exitStatus(-11)},
    };
    for (const UnknownKindCase& c : cases) {
        EXPECT_EXIT(
            {
                auto instrument = makeInstrument();
                EditCommand create;
                create.patchKind = c.patchKind;
                create.op = kCreateModule;
                create.moduleType = c.type;
                create.sourceModule = c.slot;
                instrument->postEdit(create);
                instrument->processEvents(0);
                std::exit(100);
            },
            ::testing::ExitedWithCode(c.exitCode), "unknown")
            << c.patchKind << "/" << c.type;
    }
}

// unknownKindExitCode gives the type for both audio tables and a fixed code for each control
// table. findModuleMaker returns null for a negative or far too large type.
TEST(ModuleFactory, ExitCodesOfTheTables) {
    EXPECT_EQ(unknownKindExitCode(ModuleTable::VoiceAudio, 11), 11);
    EXPECT_EQ(unknownKindExitCode(ModuleTable::InstrumentAudio, 0), 0);
    EXPECT_EQ(unknownKindExitCode(ModuleTable::InstrumentControl, 1), -10);
    EXPECT_EQ(unknownKindExitCode(ModuleTable::VoiceControl, 3), -11);
    EXPECT_EQ(findModuleMaker(ModuleTable::VoiceAudio, -1), nullptr);
    EXPECT_EQ(findModuleMaker(ModuleTable::VoiceControl, 1000), nullptr);
}

} // namespace
} // namespace tonegraph
