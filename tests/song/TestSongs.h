// Small songs for the tests, written as song-file JSON.
#pragma once

#include "song/SongFile.h"
#include "song/SongValidator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace tonegraph::testing {

// The smallest voice that sounds: a sawtooth (slot 0) through an envelope amplifier (slot 1: 5 ms
// attack, full sustain, a release that ends within 50 ms) into a four-input gain stage at the voice
// output.
inline nlohmann::json soundingVoice() {
    using nlohmann::json;
    return json::array({
        {{"slot", 0}, {"type", 0}, {"parameters", {0, 0, 0, 0.5, 0, 0, 0}}},
        {{"slot", 1},
         {"type", 2},
         {"parameters", {0, 1, 0, 0, 0.005, 0, 0, 0.05, 0, 0, 0, 0, 0, 0, 0}},
         {"connections", json::array({{{"input", 0}, {"from", 0}}})}},
        {{"slot", 32},
         {"type", 3},
         {"parameters", {0, 0, 0, 0}},
         {"connections", json::array({{{"input", 0}, {"from", 1}}})}},
    });
}

// 14 tracks with soundingVoice() and an effect chain of one gain stage, four order positions of
// 64 rows, pattern 0 empty and pattern 1 holding `events`, played by track 0 at position 0.
inline nlohmann::json minimalSong(const std::vector<nlohmann::json>& events = {}) {
    using nlohmann::json;
    json tracks = json::array();
    for (int t = 0; t < 14; ++t) {
        tracks.push_back({
            {"voiceAudio", soundingVoice()},
            {"instrumentAudio", json::array({{{"slot", 0}, {"type", 4}},
                                             {{"slot", 29},
                                              {"type", 5},
                                              {"parameters", {0}},
                                              {"connections", json::array({{{"input", 0}, {"from", 0}}})}}})},
            {"settings", {0, 0.2, 0.5, 128, 1}},
            {"order", {t == 0 ? 1 : 0, 0, 0, 0}},
        });
    }
    return {{"tempo", 230},
            {"silenceThreshold", 5e-05},
            {"orderLengths", {64, 64, 64, 64}},
            {"tracks", tracks},
            {"patterns", json::array({json::array(), json(events)})}};
}

inline nlohmann::json note(int delta, int key, int velocity, int length) {
    return {{"delta", delta}, {"key", key}, {"velocity", velocity}, {"length", length}};
}

// Encodes (without the song check) or fails the test.
inline SongBuffers encode(const nlohmann::json& song) {
    SongBuffers buffers;
    std::string error;
    if (!encodeSongJson(song.dump(), buffers, error)) {
        ADD_FAILURE() << error;
    }
    return buffers;
}

// The message a song gets from encoding and the song check; empty when it passes both.
inline std::string check(const nlohmann::json& song) {
    SongBuffers buffers;
    std::string error;
    if (!encodeSongJson(song.dump(), buffers, error)) {
        return error;
    }
    return validateSong(buffers.tables());
}

// Every table, count and number of two songs alike, the floats bit for bit.
inline void expectSameTables(const SongBuffers& a, const SongBuffers& b) {
    EXPECT_EQ(a.positionCount, b.positionCount);
    EXPECT_EQ(a.patternCount, b.patternCount);
    EXPECT_EQ(a.buildCounts, b.buildCounts);
    EXPECT_EQ(a.buildEntries, b.buildEntries);
    EXPECT_EQ(a.connectionList, b.connectionList);
    EXPECT_EQ(a.parameterValues, b.parameterValues);
    EXPECT_EQ(a.routeList, b.routeList);
    EXPECT_EQ(a.orderLengths, b.orderLengths);
    EXPECT_EQ(a.patternEventCounts, b.patternEventCounts);
    EXPECT_EQ(a.noteKeys, b.noteKeys);
    EXPECT_EQ(a.noteVelocities, b.noteVelocities);
    EXPECT_EQ(a.noteLengths, b.noteLengths);
    EXPECT_EQ(a.rowDeltas, b.rowDeltas);
    EXPECT_EQ(a.orderList, b.orderList);
    EXPECT_EQ(a.parameterChanges, b.parameterChanges);
    EXPECT_EQ(std::memcmp(&a.songTempo, &b.songTempo, sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&a.silenceThreshold, &b.silenceThreshold, sizeof(float)), 0);
}

} // namespace tonegraph::testing
