/*
 * Drives a Synth built from encoded test songs one block at a time and checks the sequencer's
 * timing, note order, PCM conversion and end of song. Each test encodes a minimalSong, builds a
 * Synth over its tables, and calls renderBlock in a loop while watching row(), isRunning() and the
 * key stack of an Instrument. The SongBuild tests check the instrument's patches, settings and
 * event queue right after construction. soundWhileHeld must run before rendering so that held
 * notes keep their voices audible.
 */
#include "TestSongs.h"
#include "engine/TestModules.h"
#include "song/Synth.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tonegraph {
namespace {

using testing::encode;
using testing::minimalSong;
using testing::note;

// Gives every voice of an instrument an output that sounds for as long as its key is held, as
// an oscillator would.
void soundWhileHeld(Instrument& instrument) {
    for (int v = 0; v < kVoiceCount; ++v) {
        Voice& voice = instrument.voice(v);
        // Puts a RecordingModule in slot 32 of each voice's audio patch; with a constant value of
        // 0.5 and canEnd false, it gives the voice no way to fall silent on its own.
        auto& output = testing::placeModule(
            voice.audioPatch, std::make_unique<testing::RecordingModule>(&voice, &instrument, 32));
        output.value = 0.5f;
        output.canEnd = false;
        // Read only after the module is placed, so endByPatch follows the mayEnd flag of the patch
        // as it now stands.
        voice.endByPatch = voice.audioPatch.mayEnd;
    }
}

TEST(Sequencer, RowsBeginAtTheFirstBlockBoundaryAtOrAfterTheirTime) {
    const SongBuffers song = encode(minimalSong());
    Synth synth(song.tables());
    std::int16_t frames[kBlockFrames * 2];
    // At 230 beats per minute and 4 rows per beat, 15.333 rows last a second, so one row lasts
    // 44100 / 15.333 = 2876.087 frames, a little over 11 blocks of 256 frames.
    const double rowLength = 44100.0 / (230.0 * 4.0 / 60.0); // 2876.087 frames
    for (int block = 0; block < 400; ++block) {
        synth.renderBlock(frames);
        // The newest row that has begun by the end of this block's start.
        const int expected = static_cast<int>(std::floor(block * 256.0 / rowLength + 1e-9));
        ASSERT_EQ(synth.row(), expected) << block;
    }
}

TEST(Sequencer, MixToSixteenBits) {
    struct Case {
        float mix;
        std::int16_t pcm;
    };
    // Mixes beyond the range clamp to ±32767 and never to −32768, NaN gives 0, and a mix of 0.5 /
    // 0.23807 lands at 16383, half of full scale.
    const Case cases[] = {
        {5.0f, 32767}, {-5.0f, -32767},   {0.5f / 0.23807f, 16383}, {0.0f, 0},
        {NAN, 0},      {INFINITY, 32767}, {-INFINITY, -32767},      {-0.5f / 0.23807f, -16383},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toPcm16(c.mix), c.pcm) << c.mix;
    }
}

TEST(Sequencer, NotesReachTheInstrumentInRowOrder) {
    // Pattern 1: a note of 6 rows, then a chord of two notes 6 rows later.
    const SongBuffers song =
        encode(minimalSong({note(0, 62, 111, 6), note(6, 64, 113, 2), note(0, 67, 100, 3)}));
    Synth synth(song.tables());
    std::int16_t frames[kBlockFrames * 2];
    Instrument& track0 = synth.instrument(0);
    synth.renderBlock(frames); // row 0
    EXPECT_EQ(track0.keyCount, 1);
    EXPECT_EQ(track0.keyStack[0], 62);
    while (synth.row() < 6) {
        synth.renderBlock(frames);
    }
    // Row 6: the first note's note-off comes before the chord's note-ons.
    ASSERT_EQ(track0.keyCount, 2);
    EXPECT_EQ(track0.keyStack[0], 64);
    EXPECT_EQ(track0.keyStack[1], 67);
    while (synth.row() < 8) {
        synth.renderBlock(frames);
    }
    // Row 8 releases 64, so 67 moves down to index 0.
    ASSERT_EQ(track0.keyCount, 1);
    EXPECT_EQ(track0.keyStack[0], 67);
    while (synth.row() < 9) {
        synth.renderBlock(frames);
    }
    EXPECT_EQ(track0.keyCount, 0);
}

TEST(Sequencer, TheSongEndsWhenRowsAreOverAndEveryInstrumentIsSilent) {
    const SongBuffers song = encode(minimalSong({note(0, 60, 100, 2)}));
    Synth synth(song.tables());
    std::int16_t frames[kBlockFrames * 2];
    long long blocks = 0;
    while (synth.isRunning() && blocks < 100000) {
        synth.renderBlock(frames);
        ++blocks;
    }
    // 256 rows: the last row's successor begins in block ceil(256 x 2876.087 / 256).
    EXPECT_EQ(synth.row(), 256);
    // For this song that is ceil(2876.087) + 1 = 2878 blocks; the extra block is the one in which
    // isRunning turns false.
    EXPECT_EQ(blocks, static_cast<long long>(std::ceil(256 * (44100.0 / (230.0 / 15.0)) / 256.0)) + 1);
}

TEST(Sequencer, NotesThatEndAfterTheLastRowStillEnd) {
    // A note in the last position that lasts 10 rows past the song's end.
    nlohmann::json json = minimalSong({note(60, 60, 100, 14)});
    // Pattern 1 plays only at the fourth of four positions, so the note begins at row 3 × 64 + 60
    // = 252 and would end at row 266.
    json["tracks"][0]["order"] = {0, 0, 0, 1};
    const SongBuffers song = encode(json);
    Synth synth(song.tables());
    soundWhileHeld(synth.instrument(0));
    std::int16_t frames[kBlockFrames * 2];
    long long blocks = 0;
    while (synth.isRunning() && blocks < 100000) {
        synth.renderBlock(frames);
        ++blocks;
    }
    EXPECT_EQ(synth.instrument(0).keyCount, 0);
    EXPECT_GE(synth.row(), 256 + 10);
    EXPECT_LT(blocks, 100000);
}

TEST(Sequencer, AHangingNoteCannotKeepTheSongGoingForever) {
    const SongBuffers song = encode(minimalSong({note(0, 60, 100, 2)}));
    Synth synth(song.tables());
    soundWhileHeld(synth.instrument(0));
    // With no note-off and an output that never ends, only the tail limit can stop the song.
    synth.instrument(0).postNoteOn(61, 100); // a note the score never ends
    std::int16_t frames[kBlockFrames * 2];
    long long blocks = 0;
    while (synth.isRunning() && blocks < 100000) {
        synth.renderBlock(frames);
        ++blocks;
    }
    const double seconds = blocks * 256.0 / 44100.0;
    const double songSeconds = 256 * (60.0 / 230.0 / 4.0);
    // The rows take 256 × 60 / 230 / 4 = 16.70 s. The 0.1 s tolerance covers the 5.8 ms rounding
    // of a block.
    EXPECT_NEAR(seconds, songSeconds + Synth::kMaxTailSeconds, 0.1);
}

TEST(SongBuild, EveryEntryBecomesModulesConnectionsAndParameters) {
    nlohmann::json json = minimalSong();
    json["tracks"][3]["instrumentAudio"][1]["parameters"] = {-6.0};
    // The settings fill mode, glideTime, glideShape, retriggerVelocity and velocityGain in that
    // order, as the checks below show.
    json["tracks"][3]["settings"] = {1, 0.3, 0.25, 100, 0};
    const SongBuffers song = encode(json);
    Synth synth(song.tables());
    Instrument& track3 = synth.instrument(3);
    ASSERT_NE(track3.audioPatch.moduleAt(0), nullptr);
    ASSERT_NE(track3.audioPatch.moduleAt(29), nullptr);
    // Slot 29's connection into input 0 from slot 0 is carried over from minimalSong.
    EXPECT_EQ(track3.audioPatch.moduleAt(29)->inputModule(0), track3.audioPatch.moduleAt(0));
    EXPECT_EQ(track3.mode, 1);
    EXPECT_FLOAT_EQ(track3.glideTime, 0.3f);
    EXPECT_FLOAT_EQ(track3.glideShape, 0.25f);
    EXPECT_EQ(track3.retriggerVelocity, 100);
    EXPECT_EQ(track3.velocityGain, 0);
    for (int v = 0; v < kVoiceCount; ++v) {
        ASSERT_NE(track3.voice(v).audioPatch.moduleAt(32), nullptr);
        // endByPatch is true for every voice, because slot 32 of the voice patch is filled from
        // the song.
        EXPECT_TRUE(track3.voice(v).endByPatch);
    }
    EXPECT_EQ(track3.diagnostics.ignoredEvents, 0);
    EXPECT_EQ(track3.pendingEvents(), 0);
}

TEST(SongBuild, MoreBuildEventsThanAQueueHoldsAreAllCarriedOut) {
    nlohmann::json json = minimalSong();
    // Twelve gain stages with 255 values each: 3060 parameter events for one instrument.
    nlohmann::json entries = nlohmann::json::array();
    for (int slot = 1; slot <= 12; ++slot) {
        nlohmann::json values = nlohmann::json::array();
        for (int j = 0; j < 255; ++j) {
            values.push_back(0);
        }
        values[0] = -slot;
        entries.push_back({{"slot", slot}, {"type", 5}, {"parameters", values}});
    }
    // The original entries keep their places: the voice input stays in slot 0 first, and slot 29
    // comes last, so the slots still increase.
    entries.push_back(json["tracks"][5]["instrumentAudio"][1]);
    entries.insert(entries.begin(), json["tracks"][5]["instrumentAudio"][0]);
    json["tracks"][5]["instrumentAudio"] = entries;
    const SongBuffers song = encode(json);
    Synth synth(song.tables());
    Instrument& track5 = synth.instrument(5);
    // No dropped posts and an empty queue mean the build drained the queue as it filled, instead
    // of losing events past its capacity.
    EXPECT_EQ(track5.diagnostics.droppedPosts, 0);
    EXPECT_EQ(track5.pendingEvents(), 0);
    ASSERT_NE(track5.audioPatch.moduleAt(12), nullptr);
    // The last entry's connection (posted after all those values) arrived.
    EXPECT_EQ(track5.audioPatch.moduleAt(29)->inputModule(0), track5.audioPatch.moduleAt(0));
}

} // namespace
} // namespace tonegraph
