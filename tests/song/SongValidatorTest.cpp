/*
 * Checks the song check's messages as whole strings, using check() on variants of minimalSong; an
 * empty string means the song passes. The main table edits track 3's voice and instrument module
 * lists one case at a time. Each case expects either a refusal saying why the track cannot sound,
 * or no message. Further tests cover tracks without notes, parameter lists cut short, and an
 * address whose parameter digits come out as zero.
 */
#include "song/SongValidator.h"
#include "TestSongs.h"

#include <gtest/gtest.h>

#include <functional>

namespace tonegraph {
namespace {

using nlohmann::json;
using testing::check;
using testing::minimalSong;
using testing::note;

// Builds one connection entry, as kept in the list of the receiving module: the module in `slot`
// feeds input `input`, which defaults to 0.
json from(int slot, int input = 0) {
    return {{"input", input}, {"from", slot}};
}

// One row of the sound table: a name printed on failure, an edit applied to track 3, and the
// message expected after the shared prefix.
struct SoundCase {
    const char* what;
    std::function<void(json& track)> change; // on track 3, which plays a note
    const char* message;                     // the whole message; empty: the song passes
};

TEST(SongValidator, ATrackWithNotesMustBeAbleToSound) {
    // Put before every non-empty expected message. The check names track 3 because the loop leaves
    // it the only track whose order reaches the notes.
    const std::string cannot = "track 3 has notes but cannot sound: ";
    const SoundCase cases[] = {
        {"the minimal song", [](json&) {}, ""},
        {"no voice output", [](json& t) { t["voiceAudio"].erase(2); },
         "voice audio slot 32 (the voice output) is empty"},
        {"voice output unconnected", [](json& t) { t["voiceAudio"][2].erase("connections"); },
         "the voice output (voice audio slot 32, mixer) has no connection"},
        {"no oscillator before the envelope amplifier",
         [](json& t) { t["voiceAudio"][1].erase("connections"); },
         "no module that makes sound by itself (analogOscillator or spectralOscillator) feeds the voice "
         "output (voice audio slot 32) through connections"},
        {"oscillator reaches only a module off the path",
         [](json& t) {
             // With the envelope amplifier cut off, the oscillator feeds only the new slot 2 gain
             // stage, which nothing reads, so the voice output still has no sound source.
             t["voiceAudio"][1].erase("connections");
             // Inserted ahead of slot 32, which moves from index 2 to index 3; the later cases
             // address it there.
             t["voiceAudio"].insert(
                 t["voiceAudio"].begin() + 2,
                 json{{"slot", 2}, {"type", 5}, {"parameters", {0}}, {"connections", {from(0)}}});
         },
         "no module that makes sound by itself (analogOscillator or spectralOscillator) feeds the voice "
         "output (voice audio slot 32) through connections"},
        // The engine keeps the last of several connections into one input.
        {"a later connection replaces the oscillator's",
         [](json& t) {
             // The new slot 2 stage has no input of its own.
             t["voiceAudio"].insert(t["voiceAudio"].begin() + 2,
                                    json{{"slot", 2}, {"type", 5}, {"parameters", {0}}});
             // Both connections go to input 0 of slot 32, and the later one, from the silent slot
             // 2, is the one kept, so the path through slot 1 is lost.
             t["voiceAudio"][3]["connections"] = {from(1), from(2)};
         },
         "no module that makes sound by itself (analogOscillator or spectralOscillator) feeds the voice "
         "output (voice audio slot 32) through connections"},
        {"the oscillator on another input of the output",
         [](json& t) {
             t["voiceAudio"].insert(t["voiceAudio"].begin() + 2,
                                    json{{"slot", 2}, {"type", 5}, {"parameters", {0}}});
             // Slot 2 takes input 0 and the envelope amplifier takes input 3, so both stay and the
             // oscillator still reaches the output.
             t["voiceAudio"][3]["connections"] = {from(2), from(1, 3)};
         },
         ""},
        {"an oscillator as the voice output",
         [](json& t) {
             // A lone type 0 module in slot 32 makes sound by itself, so the voice needs no
             // connections at all.
             t["voiceAudio"] =
                 json::array({{{"slot", 32}, {"type", 0}, {"parameters", {0, 0, 0, 0.5, 0, 0, 0}}}});
         },
         ""},
        {"no voice input",
         [](json& t) {
             // Slot 0 becomes a slot 1 gain stage and the output is rewired to it, so only the
             // missing voice input is at fault.
             t["instrumentAudio"][0] = {{"slot", 1}, {"type", 5}, {"parameters", {0}}};
             t["instrumentAudio"][1]["connections"] = {from(1)};
         },
         "instrument audio slot 0 is empty; it must hold the voice input (type 4), which carries the "
         "voices into the instrument"},
        {"no instrument output", [](json& t) { t["instrumentAudio"].erase(1); },
         "instrument audio slot 29 (the instrument output) is empty"},
        {"instrument output unconnected", [](json& t) { t["instrumentAudio"][1].erase("connections"); },
         "the instrument output (instrument audio slot 29, gain) has no connection"},
        {"a second voice input as the instrument output",
         [](json& t) {
             // A type 4 module in slot 29 has no connections here, so the output counts as
             // unconnected and the message names it voiceInput.
             t["instrumentAudio"][1] = {{"slot", 29}, {"type", 4}};
         },
         "the instrument output (instrument audio slot 29, voiceInput) has no connection"},
        {"the chain starts from a stage the voices do not reach",
         [](json& t) {
             // The new slot 4 stage has no input, so the output's chain never reaches slot 0. Slot
             // 29 moves to index 2.
             t["instrumentAudio"].insert(t["instrumentAudio"].begin() + 1,
                                         json{{"slot", 4}, {"type", 5}, {"parameters", {0}}});
             t["instrumentAudio"][2]["connections"] = {from(4)};
         },
         "the voice input (instrument audio slot 0) does not feed the instrument output (instrument audio "
         "slot 29) through connections"},
        {"a chain of several stages",
         [](json& t) {
             // Slot 0 feeds slot 4, which feeds slot 29: the voice input reaches the output across
             // two connections, so the song passes.
             t["instrumentAudio"].insert(
                 t["instrumentAudio"].begin() + 1,
                 json{{"slot", 4}, {"type", 5}, {"parameters", {0}}, {"connections", {from(0)}}});
             t["instrumentAudio"][2]["connections"] = {from(4)};
         },
         ""},
    };
    // Each case starts from a fresh song, so edits never pile up.
    for (const SoundCase& c : cases) {
        json song = minimalSong({note(0, 60, 100, 4)});
        // Track 0 moves to the empty pattern 0 and track 3 plays pattern 1 at position 2, so track
        // 3 alone has notes.
        song["tracks"][0]["order"] = {0, 0, 0, 0};
        song["tracks"][3]["order"] = {0, 0, 1, 0};
        c.change(song["tracks"][3]);
        // An empty message means the song must pass; any other message is expected after the
        // shared prefix.
        const std::string expected = *c.message == '\0' ? "" : cannot + c.message;
        EXPECT_EQ(check(song), expected) << c.what;
    }
}

// Only tracks that hold notes must be able to sound. A track with no modules passes, and so does a
// track with only a disconnected mixer, until a note lands on that track.
TEST(SongValidator, ATrackWithoutNotesMaySoundOrNot) {
    json song = minimalSong({note(0, 60, 100, 4)});
    // Track 5 has no modules at all; track 6 plays a pattern of parameter changes only.
    song["tracks"][5]["voiceAudio"] = json::array();
    song["tracks"][5]["instrumentAudio"] = json::array();
    // A lone mixer in slot 32 with no connection, which is refused once the track has notes.
    song["tracks"][6]["voiceAudio"] =
        json::array({{{"slot", 32}, {"type", 3}, {"parameters", {0, 0, 0, 0}}}});
    // Track 6 plays pattern 2, the one appended next, at position 0.
    song["tracks"][6]["order"] = {2, 0, 0, 0};
    // By the address scheme quoted in the last test, 32010 is parameter 1 of slot 32 in patch kind
    // 0. The pattern holds this parameter change and no note.
    song["patterns"].push_back(json::array({{{"delta", 0}, {"address", 32010}, {"value", -6}}}));
    EXPECT_EQ(check(song), "");
    // The same track with one note is refused.
    song["patterns"][2].push_back(note(4, 60, 100, 1));
    EXPECT_EQ(check(song), "track 6 has notes but cannot sound: the voice output (voice audio slot 32, "
                           "mixer) has no connection");
}

// A numeric list that stops early leaves the rest at 0: refused where a parameter left out has no
// neutral default (an envelope amplifier of 7 values would have a release of 0).
TEST(SongValidator, AListThatStopsBeforeAParameterWithoutDefaultIsRefused) {
    // Each case keeps the first `values` of the envelope amplifier's 15 entries and gives the
    // whole expected message.
    const struct {
        std::size_t values;
        const char* message;
    } cases[] = {
        {7,
         "track 3, voice audio slot 1: parameter 8 (release) must be set (the list has 7 of envelopeAmp's 15 "
         "values)"},
        {4,
         "track 3, voice audio slot 1: parameter 5 (attack) must be set (the list has 4 of envelopeAmp's 15 "
         "values)"},
        {8, ""}, // the rest have neutral defaults
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        json song = minimalSong();
        // A reference into the song, so trimming it edits the song that is checked.
        json& values = song["tracks"][3]["voiceAudio"][1]["parameters"];
        // Guards that index 1 still holds the envelope amplifier (type 2) that the messages name.
        ASSERT_EQ(song["tracks"][3]["voiceAudio"][1]["type"], 2);
        // Removes by index from the end. With 7 kept, index 7 (the 0.05 release in soundingVoice)
        // falls off; with 4 kept, index 4 (the 0.005 attack) goes too.
        while (values.size() > c.values) {
            values.erase(values.size() - 1);
        }
        EXPECT_EQ(check(song), c.message);
    }
}

// An address whose parameter digits are missing (3 written for parameter 3 of slot 0) is told how
// addresses are made, with the address it likely meant.
TEST(SongValidator, AChangeToParameterZeroExplainsTheAddress) {
    // Address 3 is below 10, so its parameter digits give 0. The message suggests 3 x 10 = 30.
    const json song = minimalSong({{{"delta", 0}, {"address", 3}, {"value", 1}}});
    EXPECT_EQ(check(song),
              "pattern 1 (track 0), parameter change 3: names parameter 0; an address is patch kind "
              "x 1000000 + slot x 1000 + parameter x 10 (parameter 3 of slot 0 is 30)");
}

} // namespace
} // namespace tonegraph
