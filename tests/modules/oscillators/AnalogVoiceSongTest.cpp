// An analog voice (oscillator, envelope amplifier, gain) in a song file: the song check applies
// the kinds' declared parameter ranges, and the whole song plays the note and ends with its
// release.
#include "song/SongValidator.h"
#include "song/Synth.h"
#include "song/TestSongs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

namespace tonegraph {
namespace {

using nlohmann::json;
using testing::encode;
using testing::minimalSong;
using testing::note;

constexpr double kRate = 44100.0;

// Track 0 plays a sawtooth through an envelope amplifier (endless release of 1 s, curve 1: 60 dB
// per second) and a voice control envelope; its note is the last thing in the song.
json analogSong() {
    json song = minimalSong({note(60, 69, 127, 2)});
    json& track = song["tracks"][0];
    track["order"] = {0, 0, 0, 1};
    track["voiceAudio"] = json::array({
        {{"slot", 0}, {"type", 0}, {"parameters", {0, 0, 0, 0.5, 0, 0, 0}}},
        {{"slot", 1},
         {"type", 2},
         {"parameters", {0, 0, 0, 0, 0.005, 0, 0, 1.0, 0, 0, 0, 0, 1, 0, 0}},
         {"connections", json::array({{{"input", 0}, {"from", 0}}})}},
        {{"slot", 32},
         {"type", 3},
         {"parameters", {0, 0, 0, 0}},
         {"connections", json::array({{{"input", 0}, {"from", 1}}})}},
    });
    track["control"] =
        json::array({{{"slot", 16}, {"type", 1}, {"parameters", {1, 1, 0, 0, 0.1, 0.2, 0.5, 0.3, 0.5}}}});
    return song;
}

std::string check(const json& song) {
    return validateSong(encode(song).tables());
}

TEST(AnalogVoiceSong, TheSongCheckAppliesTheDeclaredRanges) {
    EXPECT_EQ(check(analogSong()), "");
    struct Case {
        const char* what;
        const char* list;
        int entry;
        int parameter; // from 1
        double value;
        const char* message; // empty: accepted
    };
    const Case cases[] = {
        {"envelope slope factor -1 has no logarithm", "control", 0, 9, -1.0, "parameter 9 (sustainSlope) -1"},
        {"envelope slope rising too steeply", "control", 0, 9, 20.0, "parameter 9 (sustainSlope) 20"},
        {"release mode 3", "control", 0, 2, 3.0, "parameter 2 (releaseMode) 3"},
        {"curve beyond 1 is clamped", "control", 0, 11, 1.5, ""},
        {"waveform 4", "voiceAudio", 0, 1, 4.0, "parameter 1 (waveform) 4"},
        {"noise type 2", "voiceAudio", 0, 5, 2.0, "parameter 5 (noiseType) 2"},
        {"noise colour above 0 dB", "voiceAudio", 0, 6, 3.0, "parameter 6 (noiseColour) 3"},
        {"amplifier sustain +120 dB", "voiceAudio", 1, 7, 120.0, "parameter 7 (sustainDb) 120"},
        {"amplifier slope +30 dB per second", "voiceAudio", 1, 9, 30.0, "parameter 9 (sustainSlopeDb) 30"},
        {"amplifier curve 7 is clamped", "voiceAudio", 1, 13, 7.0, ""},
        {"negative attack", "voiceAudio", 1, 5, -0.1, "parameter 5 (attack) -0.1"},
    };
    for (const Case& c : cases) {
        json song = analogSong();
        json& parameters = song["tracks"][0][c.list][c.entry]["parameters"];
        while (static_cast<int>(parameters.size()) < c.parameter) {
            parameters.push_back(0);
        }
        parameters[static_cast<std::size_t>(c.parameter - 1)] = c.value;
        const std::string error = check(song);
        if (std::string(c.message).empty()) {
            EXPECT_EQ(error, "") << c.what;
        } else {
            EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        }
    }
}

TEST(AnalogVoiceSong, PlaysItsNoteAndEndsWithItsRelease) {
    const SongBuffers song = encode(analogSong());
    Synth synth(song.tables());
    const double rowFrames = kRate / (230.0 / 15.0);
    const long long noteBlock = static_cast<long long>((192 + 60) * rowFrames / kBlockFrames) + 1;
    std::vector<float> heard;
    long long blocks = 0;
    while (synth.isRunning() && blocks < 100000) {
        synth.renderMix();
        ++blocks;
        if (blocks > noteBlock + 4 && heard.size() < 8192) {
            heard.insert(heard.end(), synth.master().channel[0], synth.master().channel[0] + kBlockFrames);
        }
    }
    // The sawtooth's fundamental: the strongest bin of a Hann-windowed DFT near 440 Hz.
    ASSERT_EQ(heard.size(), 8192u);
    double bestHz = 0.0;
    double best = 0.0;
    for (double hz = 380.0; hz <= 500.0; hz += 0.5) {
        std::complex<double> sum = 0.0;
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / heard.size());
            sum += heard[i] * window * std::polar(1.0, -2.0 * M_PI * hz * i / kRate);
        }
        if (std::abs(sum) > best) {
            best = std::abs(sum);
            bestHz = hz;
        }
    }
    EXPECT_NEAR(bestHz, 440.0, 1.0);
    // The note-off comes two rows after the note-on; the voice then lasts until its release has
    // fallen by 72 dB (1.2 s) and its output, through the voice's DC blocker, has followed it
    // there, and the song ends a block or two later once the mix is silent.
    const double endFrames = (192 + 62) * rowFrames + 1.2 * kRate;
    EXPECT_GE(blocks, static_cast<long long>(endFrames / kBlockFrames));
    EXPECT_LE(blocks, static_cast<long long>((endFrames + 0.1 * kRate) / kBlockFrames));
}

} // namespace
} // namespace tonegraph
