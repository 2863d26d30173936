// The chorus, shaper, equaliser and ring modulator as a song file builds them: what the song
// check accepts and refuses, and the modules the factory puts into the patches.
#include "modules/audio/ChorusModule.h"
#include "modules/audio/RingModulatorModule.h"
#include "modules/audio/ShaperModule.h"
#include "modules/audio/ShelvingEqModule.h"
#include "song/SongValidator.h"
#include "song/Synth.h"
#include "song/TestSongs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tonegraph {
namespace {

using nlohmann::json;
using testing::check;

// Builds one connection entry: "input" is the receiving module's input and "from" is the slot that
// feeds it, so from(1, 1) sends slot 1 into input 1.
json from(int slot, int input = 0) {
    return {{"input", input}, {"from", slot}};
}

// Track 3's effect chain: voice sum -> chorus -> shaper -> equaliser -> ring modulator (with the
// chorus as its second input) -> output; track 5's voices: shaper -> equaliser -> ring modulator.
json effectSong() {
    // A one-note song is the base; tracks 3 and 5 then get effect patches while the rest of the
    // song is left as it is.
    json song = testing::minimalSong({testing::note(0, 60, 100, 4)});
    // Entries are listed in slot order 0 to 4, so for those slots the array index equals the slot
    // number; the ValuesTheEffectsCannotTakeAreRefused test depends on that when it indexes by
    // slot.
    song["tracks"][3]["instrumentAudio"] = json::array({
        {{"slot", 0}, {"type", 4}},
        {{"slot", 1},
         {"type", 11},
         {"parameters", {3, 0.015, 0.003, 0.5, 1, 0.5, 0.002, 0, -3, 0.3, 0.5}},
         {"connections", {from(0)}}},
        {{"slot", 2}, {"type", 15}, {"parameters", {0, 12, -6, 0.5}}, {"connections", {from(1)}}},
        {{"slot", 3}, {"type", 13}, {"parameters", {3, -2, 200, 6000}}, {"connections", {from(2)}}},
        {{"slot", 4}, {"type", 14}, {"parameters", {0, -6, -6}}, {"connections", {from(3), from(1, 1)}}},
        {{"slot", 29}, {"type", 5}, {"parameters", {0}}, {"connections", {from(4)}}},
    });
    // Slot 1 here has no connections, so the voice chain's first shaper has no input feeding it.
    song["tracks"][5]["voiceAudio"] = json::array({
        {{"slot", 1}, {"type", 15}, {"parameters", {2, 6, 0, 0}}},
        {{"slot", 2}, {"type", 13}, {"parameters", {-4, 4, 100, 8000}}, {"connections", {from(1)}}},
        {{"slot", 3}, {"type", 14}, {"parameters", {-100, 0, 0}}, {"connections", {from(2)}}},
        {{"slot", 32}, {"type", 3}, {"parameters", {0, 0, 0, 0}}, {"connections", {from(3)}}},
    });
    return song;
}

TEST(EffectChainSong, TheFactoryBuildsTheEffectsWhereTheSongPlacesThem) {
    const json song = effectSong();
    // check returns an empty string for an accepted song and an error text otherwise.
    ASSERT_EQ(check(song), "");
    SongBuffers buffers = testing::encode(song);
    Synth synth(buffers.tables());
    Patch& chain = synth.instrument(3).audioPatch;
    // dynamic_cast yields nullptr when the module in the slot is some other kind, so each line
    // checks the type the factory built for that slot.
    EXPECT_NE(dynamic_cast<ChorusModule*>(chain.moduleAt(1)), nullptr);
    EXPECT_NE(dynamic_cast<ShaperModule*>(chain.moduleAt(2)), nullptr);
    EXPECT_NE(dynamic_cast<ShelvingEqModule*>(chain.moduleAt(3)), nullptr);
    EXPECT_NE(dynamic_cast<RingModulatorModule*>(chain.moduleAt(4)), nullptr);
    // Two voices, 0 and 31, are checked.
    for (int v : {0, 31}) {
        Patch& voice = synth.instrument(5).voice(v).audioPatch;
        EXPECT_NE(dynamic_cast<ShaperModule*>(voice.moduleAt(1)), nullptr);
        EXPECT_NE(dynamic_cast<ShelvingEqModule*>(voice.moduleAt(2)), nullptr);
        EXPECT_NE(dynamic_cast<RingModulatorModule*>(voice.moduleAt(3)), nullptr);
    }
    // Fifty blocks through the whole mix; any NaN or infinity on either master channel stops the
    // test at that sample.
    for (int block = 0; block < 50; ++block) {
        synth.renderMix();
        for (int c = 0; c < 2; ++c) {
            for (int n = 0; n < kBlockFrames; ++n) {
                ASSERT_TRUE(std::isfinite(synth.master().channel[c][n]));
            }
        }
    }
}

TEST(EffectChainSong, ValuesTheEffectsCannotTakeAreRefused) {
    struct Change {
        const char* what;
        int slot;
        // Counts from 1, so it is written to parameters[parameter - 1].
        int parameter; // from 1
        double value;
        const char* message; // expected within the error; null: accepted
    };
    // Rows with a null message are out-of-range values the check is expected to accept, such as
    // chorus copies of 9 or -2.
    const Change changes[] = {
        {"shaper curve 3", 2, 1, 3, "parameter 1 (curve) 3"},
        {"shaper curve -1", 2, 1, -1, "(curve)"},
        {"shaper drive beyond 100 dB", 2, 2, 150, "(driveDb)"},
        {"equaliser gain beyond 100 dB", 3, 1, 101, "(lowGainDb)"},
        {"equaliser cut beyond 100 dB", 3, 2, -120, "(highGainDb)"},
        {"ring level beyond 100 dB", 4, 3, 800, "(bDb)"},
        {"ring level below -400 dB", 4, 2, -500, "(aDb)"},
        {"shaper drive below -100 dB", 2, 2, -150, "(driveDb)"},
        {"chorus wet level beyond 100 dB", 1, 9, 770, "(wetDb)"},
        {"chorus copies 9 act as 4", 1, 1, 9, nullptr},
        {"chorus copies -2 leave the dry signal", 1, 1, -2, nullptr},
        {"high corner 20000 Hz is limited", 3, 4, 20000, nullptr},
    };
    for (const Change& change : changes) {
        json song = effectSong();
        // Each change starts from a fresh song, so exactly one parameter differs from the accepted
        // song.
        song["tracks"][3]["instrumentAudio"][change.slot]["parameters"][change.parameter - 1] = change.value;
        const std::string error = check(song);
        if (change.message == nullptr) {
            EXPECT_EQ(error, "") << change.what;
        } else {
            // Only a fragment of the error is matched, for example "(curve)" for both curve values
            // 3 and -1.
            EXPECT_NE(error.find(change.message), std::string::npos) << change.what << ": " << error;
        }
    }
}

} // namespace
} // namespace tonegraph
