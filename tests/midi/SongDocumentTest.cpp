#include "midi/SongDocument.h"

#include "modules/audio/FilterModule.h"

#include <gtest/gtest.h>

#include <string>

namespace tonegraph {
namespace {

// The MIDI tool takes its instruments from song files of either form, comments included; a readable
// song's instruments are found where its numeric translation puts them.
TEST(SongDocument, TakesInstrumentsFromAReadableSongWithComments) {
    const std::string text = R"({
      // one track: a filter voice
      "tempo": 120,
      "tracks": [{"name": "lead", "voiceAudio": [
        {"id": "filter", "kind": "filter", "slot": 5, "parameters": {"cutoff": 60, "peakShape": 0}},
        {"kind": "gain", "slot": "output", "from": "filter"}]}],
      "order": [{"rows": 16}]
    })";
    SongDocument document;
    std::string error;
    ASSERT_TRUE(document.parse(text, error)) << error;
    EXPECT_EQ(document.trackName(0), "lead");
    EXPECT_EQ(document.trackName(1), "");
    EXPECT_EQ(document.moduleAt(0, 0, 5), &FilterModule::kKind);
    EXPECT_EQ(document.moduleAt(0, 0, 4), nullptr);
    EXPECT_EQ(document.song().positionCount, 1);
}

} // namespace
} // namespace tonegraph
