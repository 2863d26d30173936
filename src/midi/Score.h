// A song's score laid out in time: every note and parameter change of every track at its row
// from the start of the song, independent of how patterns and order lists arrange it.
#pragma once

#include <cstdint>
#include <vector>

namespace tonegraph {

struct ScoreNote {
    int track = 0;    // 0..13
    int row = 0;      // row of the note-on, from 0
    int key = 0;      // note number 0..127
    int velocity = 0; // 0..127
    int length = 1;   // rows from the note-on to its note-off, at least 1

    friend bool operator==(const ScoreNote&, const ScoreNote&) = default;
};

struct ScoreChange {
    int track = 0;
    int row = 0;
    std::int32_t address = 0; // parameter address: patch kind x 1,000,000 + slot x 1000 + number x 10
    float value = 0.0f;

    friend bool operator==(const ScoreChange&, const ScoreChange&) = default;
};

struct Score {
    double tempo = 120.0; // beats per minute, four rows a beat
    int rows = 0;         // rows of the song
    // In track order, then row order; events of one track and row in the order they are played.
    std::vector<ScoreNote> notes;
    std::vector<ScoreChange> changes;
};

} // namespace tonegraph
