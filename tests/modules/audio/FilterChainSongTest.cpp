// The filter, delay and reverb built from a song file: the loader accepts their usual settings,
// the chain plays, and its tails die so the song ends.
#include "engine/TestModules.h"
#include "modules/audio/DelayModule.h"
#include "modules/audio/FilterModule.h"
#include "modules/audio/ReverbModule.h"
#include "song/SongValidator.h"
#include "song/Synth.h"
#include "song/TestSongs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tonegraph {
namespace {

using nlohmann::json;

json effectSong() {
    json song = testing::minimalSong({testing::note(0, 60, 100, 4)});
    json& track = song["tracks"][0];
    track["voiceAudio"] = json::array({
        {{"slot", 0}, {"type", 0}, {"parameters", {0, 0, 0, 0.5, 0, 0, 0}}},
        {{"slot", 1},
         {"type", 1},
         {"parameters", {0, 1, 36, 6, 0.4, 0}},
         {"connections", {{{"input", 0}, {"from", 0}}}}},
        {{"slot", 32},
         {"type", 3},
         {"parameters", {0, 0, 0, 0}},
         {"connections", {{{"input", 0}, {"from", 1}}}}},
    });
    track["instrumentAudio"] = json::array({
        {{"slot", 0}, {"type", 4}},
        {{"slot", 1},
         {"type", 1},
         {"parameters", {2, 2, 84, 12, 0.5, 3}},
         {"connections", {{{"input", 0}, {"from", 0}}}}},
        {{"slot", 2},
         {"type", 10},
         {"parameters", {5, 0, -12, 0, -6, 2, 1, 40, 2, 110}},
         {"connections", {{{"input", 0}, {"from", 1}}}}},
        {{"slot", 3},
         {"type", 12},
         {"parameters", {0, 7, 15, -20, -40, 0.7, 0.05, 30, 60, 0, -6}},
         {"connections", {{{"input", 0}, {"from", 2}}}}},
        {{"slot", 29}, {"type", 5}, {"parameters", {0}}, {"connections", {{{"input", 0}, {"from", 3}}}}},
    });
    return song;
}

TEST(FilterChainSong, FilterDelayAndReverbPlayAndFallSilent) {
    const SongBuffers buffers = testing::encode(effectSong());
    ASSERT_EQ(validateSong(buffers.tables()), "");
    Synth synth(buffers.tables());
    Instrument& track = synth.instrument(0);
    ASSERT_NE(dynamic_cast<FilterModule*>(track.voice(5).audioPatch.moduleAt(1)), nullptr);
    ASSERT_NE(dynamic_cast<DelayModule*>(track.audioPatch.moduleAt(2)), nullptr);
    ASSERT_NE(dynamic_cast<ReverbModule*>(track.audioPatch.moduleAt(3)), nullptr);
    // The voices' oscillator gives way to a steady source: a constant while the key is held, into
    // the voice filter.
    for (int v = 0; v < kVoiceCount; ++v) {
        Voice& voice = track.voice(v);
        auto& source = testing::placeModule(voice.audioPatch,
                                            std::make_unique<testing::RecordingModule>(&voice, &track, 0, 0));
        source.value = 0.5f;
        source.canEnd = false;
        voice.audioPatch.applyBuildCommand(testing::connectCommand(0, 0, 0, 1, 0), nullptr);
        voice.endByPatch = voice.audioPatch.mayEnd;
    }
    // Tails: the delay's echoes and the reverb both fade at 12 to 40 dB per second.
    const double songSeconds = 256 * 60.0 / 230.0 / 4.0;
    double loudDuringNote = 0.0;
    double loudAfterNote = 0.0;
    long long blocks = 0;
    while (synth.isRunning() && blocks < 20000) {
        synth.renderMix();
        const SignalBuffer& mix = synth.master();
        const double seconds = blocks * 256.0 / 44100.0;
        for (int n = 0; n < kBlockFrames; ++n) {
            const double v = std::abs(static_cast<double>(mix.channel[0][n])) + std::abs(mix.channel[1][n]);
            ASSERT_TRUE(std::isfinite(v)) << blocks;
            double& loudest = seconds < 0.26 ? loudDuringNote : loudAfterNote;
            loudest = std::max(loudest, v);
        }
        ++blocks;
    }
    const double seconds = blocks * 256.0 / 44100.0;
    EXPECT_GT(loudDuringNote, 1e-3);
    EXPECT_GT(loudAfterNote, 1e-3); // echoes and reverberation after the note
    EXPECT_FALSE(synth.isRunning());
    EXPECT_LT(seconds, songSeconds + 5.0);
}

} // namespace
} // namespace tonegraph
