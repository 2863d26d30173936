#include "midi/ScoreArranger.h"
#include "ScorePrinting.h"
#include "midi/SongDocument.h"
#include "midi/SongScore.h"
#include "song/SongFile.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tonegraph {
namespace {

SongDocument instruments() {
    SongDocument song;
    std::string error;
    EXPECT_TRUE(song.load(std::string(TONEGRAPH_SOURCE_DIR) + "/songs/demo.json", error)) << error;
    return song;
}

// The score that the arranged song plays, read back from its text.
Score playedScore(const SongDocument& song, const Score& score, Arrangement& arrangement) {
    std::string error;
    std::string text;
    EXPECT_TRUE(arrangeScore(score, arrangement, error)) << error;
    EXPECT_TRUE(song.withScore(score, arrangement, text, error)) << error;
    SongDocument written;
    EXPECT_TRUE(written.parse(text, error)) << error;
    return scoreOfSong(written.song().tables());
}

TEST(ScoreArranger, ARepeatedPartCostsOnePatternAndTheSongPlaysTheScore) {
    Score score;
    score.tempo = 140;
    score.rows = 64 * 8 + 10; // a last position of 10 rows
    for (int bar = 0; bar < 8; ++bar) {
        for (int step = 0; step < 64; step += 8) {
            score.notes.push_back({2, bar * 64 + step, 36, 110, 2}); // the same kick in every position
        }
    }
    score.notes.push_back(
        {5, 64 * 8 + 3, 60, 90, 30}); // one note in the short last position, ending after it
    score.changes.push_back({1, 65, 1029010, -6.5f});
    Arrangement arrangement;
    const Score played = playedScore(instruments(), score, arrangement);
    EXPECT_EQ(arrangement.positionRows, 64);
    EXPECT_EQ(arrangement.orderLengths, (std::vector<int>{64, 64, 64, 64, 64, 64, 64, 64, 10}));
    EXPECT_TRUE(arrangement.patterns[0].empty());
    EXPECT_EQ(arrangement.patterns.size(), 4u); // silence, the kick, the note, the change
    const std::vector<int> kick(8, arrangement.orders[2][0]);
    EXPECT_EQ(std::vector<int>(arrangement.orders[2].begin(), arrangement.orders[2].begin() + 8), kick);
    EXPECT_EQ(played.rows, score.rows);
    EXPECT_EQ(played.tempo, score.tempo);
    EXPECT_EQ(played.notes, score.notes);
    EXPECT_EQ(played.changes, score.changes);
}

TEST(ScoreArranger, LongerPositionsWhenShortOnesNeedMoreThan256Patterns) {
    // Each track has its own velocity and its keys climb every 32 rows (wrapping after 100), so
    // about 50 of a track's 55 positions of 64 rows differ: some 700 patterns at 64 rows, nearly
    // 400 at 128, at most 196 at 256.
    Score score;
    score.rows = 3520;
    for (int t = 0; t < kTrackCount; ++t) {
        for (int row = 0; row < score.rows; row += 32) {
            score.notes.push_back({t, row, 24 + (row / 32) % 100, 1 + 9 * t, 4});
        }
    }
    Arrangement arrangement;
    const Score played = playedScore(instruments(), score, arrangement);
    EXPECT_EQ(arrangement.positionRows, 256);
    EXPECT_LE(arrangement.patterns.size(), static_cast<std::size_t>(kMaxPatterns));
    EXPECT_EQ(arrangement.orderLengths.back(), 3520 - 13 * 256);
    EXPECT_EQ(played.notes, score.notes);
}

} // namespace
} // namespace tonegraph
