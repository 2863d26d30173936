// When a voice ends: a released voice whose envelope amplifier has died away keeps running while
// what follows the amplifier still sounds, for a bounded time.
#include "engine/TestModules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonegraph {
namespace {

using testing::connectCommand;

constexpr double kRate = 44100.0;
constexpr double kEndLevel = 0.000251188643150958; // 10^(-72/20)

double dbfs(double amplitude) {
    return 20.0 * std::log10(amplitude);
}

// Stands for a filter that oscillates by itself: a 0.5 sine at 500 Hz whatever its input, active
// for as long as its input is (as every filter is).
class Drone : public Module {
public:
    Drone(Voice* v, Instrument* i, int slot) : Module(v, i, slot, 102, 1, 1, 0) {}
    void process(int frames) noexcept override {
        SignalBuffer& out = *outputs[0];
        for (int n = 0; n < frames; ++n) {
            const float x =
                static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 500.0 * time++ / kRate));
            for (int c = 0; c < out.channelCount; ++c) {
                out.channel[c][n] = x;
            }
        }
    }
    bool isActive(bool mark) override { return isActiveThroughInput(mark); }
    long long time = 0;
};

void create(Instrument& in, int patchKind, int type, int slot) {
    EditCommand c;
    c.patchKind = patchKind;
    c.op = kCreateModule;
    c.moduleType = type;
    c.sourceModule = slot;
    in.postEdit(c);
}

// Sawtooth (slot 0) -> envelope amplifier (slot 1) -> slot 2 -> four-input gain (slot 32), the
// voices summed into a gain in the instrument's chain. The amplifier attacks in 5 ms, holds full
// level and falls to nothing over 50 ms after the note-off. Slot 2 is a fourth-order low-pass an
// octave above the note with a narrow +24 dB resonance, unless a drone goes there instead.
std::unique_ptr<Instrument> ringingInstrument(bool drone) {
    auto instrument = testing::makeInstrument();
    Instrument& in = *instrument;
    create(in, kVoiceAudioPatch, 0, 0);
    create(in, kVoiceAudioPatch, 2, 1);
    create(in, kVoiceAudioPatch, 3, 32);
    create(in, kInstrumentAudioPatch, 4, 0);
    create(in, kInstrumentAudioPatch, 5, 29);
    in.processEvents(0);
    if (drone) {
        for (int v = 0; v < kVoiceCount; ++v) {
            Voice& voice = in.voice(v);
            testing::placeModule(voice.audioPatch, std::make_unique<Drone>(&voice, &in, 2));
        }
    } else {
        create(in, kVoiceAudioPatch, 1, 2);
        const std::pair<int, float> filter[] = {{1, 0.0f}, {2, 2.0f}, {3, 12.0f}, {4, 24.0f}, {5, 0.0f}};
        for (const auto& [index, value] : filter) {
            in.postParameter(2000 + index * 10, value);
        }
    }
    in.postEdit(connectCommand(kVoiceAudioPatch, 0, 0, 1, 0));
    in.postEdit(connectCommand(kVoiceAudioPatch, 1, 0, 2, 0));
    in.postEdit(connectCommand(kVoiceAudioPatch, 2, 0, 32, 0));
    in.postEdit(connectCommand(kInstrumentAudioPatch, 0, 0, 29, 0));
    const std::pair<int, float> amplifier[] = {{2, 1.0f}, {5, 0.005f}, {7, 0.0f}, {8, 0.05f}};
    for (const auto& [index, value] : amplifier) {
        in.postParameter(1000 + index * 10, value);
    }
    in.processEvents(0);
    in.broadcastFinishBuild();
    EXPECT_EQ(in.diagnostics.ignoredEvents, 0);
    return instrument;
}

// Plays one note for a second, releases it and renders until voice 0 has ended.
struct NoteEnd {
    double notePeak = 0.0;       // largest output sample while the note sounds
    double endLevel = 0.0;       // largest output sample of the voice's last 64 frames
    double endSeconds = 0.0;     // from the note-off to the end of the voice's last block
    double afterLevel = 0.0;     // largest output sample in the block after
    double ringStartLevel = 0.0; // the voice's level follower when its patch reported its end
    double endFollower = 0.0;    // the voice's level follower in its last block
};

double largest(const SignalBuffer& buffer, int from) {
    double peak = 0.0;
    for (int c = 0; c < 2; ++c) {
        for (int i = from; i < kBlockFrames; ++i) {
            peak = std::max(peak, static_cast<double>(std::abs(buffer.channel[c][i])));
        }
    }
    return peak;
}

NoteEnd playToTheEnd(Instrument& in) {
    SignalBuffer master(2, kBlockFrames);
    const Voice& voice = in.voice(0);
    NoteEnd result;
    auto block = [&] {
        master.clear();
        in.render(master);
        result.notePeak = std::max(result.notePeak, largest(master, 0));
    };
    in.postNoteOn(57, 127);
    for (int b = 0; b < 172; ++b) {
        block();
    }
    EXPECT_TRUE(voice.isBusy());
    in.postNoteOff(57);
    int blocks = 0;
    while (voice.isBusy() && blocks < 2000) {
        block();
        ++blocks;
        if (!voice.patchActive && result.ringStartLevel == 0.0) {
            result.ringStartLevel = voice.level[0];
        }
    }
    result.endLevel = largest(master, kBlockFrames - 64);
    result.endSeconds = blocks * kBlockFrames / kRate;
    result.endFollower = voice.level[0];
    master.clear();
    in.render(master);
    result.afterLevel = largest(master, 0);
    return result;
}

TEST(VoiceEnd, AResonantFilterAfterTheAmplifierRingsOutBeforeTheVoiceEnds) {
    // The amplifier is down by 72 dB 50 ms after the note-off while the resonance rings on: a
    // voice ended there would stop at -10 dBFS, 4.6 dB under the note's peak of -5.6 dBFS. It
    // rings out for about half a second.
    auto instrument = ringingInstrument(false);
    const NoteEnd end = playToTheEnd(*instrument);
    EXPECT_GT(dbfs(end.notePeak), -10.0);
    EXPECT_GT(end.endSeconds, 0.2);
    EXPECT_LE(end.endLevel, kEndLevel);
    EXPECT_LE(end.afterLevel, kEndLevel);
    // The level follower that voice stealing reads keeps following the tail down.
    EXPECT_GT(dbfs(end.ringStartLevel), -30.0);
    EXPECT_LT(end.endFollower, 2.0 * kEndLevel);
}

TEST(VoiceEnd, AVoiceThatNeverFallsSilentEndsAfterTheBound) {
    auto instrument = ringingInstrument(true);
    const NoteEnd end = playToTheEnd(*instrument);
    EXPECT_GT(end.endLevel, 0.4); // still the drone's full level
    // The amplifier ends about 50 ms after the note-off; the voice runs on for the bound.
    EXPECT_GT(end.endSeconds, Voice::kMaxRingTime + 0.04);
    EXPECT_LT(end.endSeconds, Voice::kMaxRingTime + 0.07);
    EXPECT_EQ(end.afterLevel, 0.0);
}

TEST(VoiceEnd, ARingingVoiceIsLeftAloneWhileVoicesAreFreeAndStolenFirstWhenNone) {
    auto instrument = ringingInstrument(false);
    Instrument& in = *instrument;
    SignalBuffer master(2, kBlockFrames);
    in.postNoteOn(57, 127);
    for (int b = 0; b < 40; ++b) {
        in.render(master);
    }
    in.postNoteOff(57);
    for (int b = 0; b < 1000 && in.voice(0).patchActive; ++b) {
        in.render(master);
    }
    ASSERT_TRUE(in.voice(0).isBusy());
    EXPECT_EQ(in.chooseVoice(60), 1);
    // Every other voice holds a note: the ringing one, released and quiet, is the one taken.
    for (int k = 0; k < kVoiceCount - 1; ++k) {
        in.postNoteOn(60 + k, 127);
    }
    in.render(master);
    ASSERT_TRUE(in.voice(0).isBusy());
    for (int v = 1; v < kVoiceCount; ++v) {
        ASSERT_TRUE(in.voice(v).gate) << v;
    }
    EXPECT_EQ(in.chooseVoice(100), 0);
    in.postNoteOn(100, 127);
    in.render(master);
    EXPECT_EQ(in.voice(0).key, 100);
    EXPECT_TRUE(in.voice(0).gate);
}

} // namespace
} // namespace tonegraph
