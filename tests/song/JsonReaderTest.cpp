/*
 * Tests readJson against the library's own parser. Each refusal (duplicate key, number overflow,
 * nesting depth, value count) must report a line, a column and a field path. Syntax errors must
 * keep the parser's own position, and comments must be read only when JsonLimits.allowComments is
 * set. describeJsonPlace must map a JSON pointer back to the line and column of a value or of its
 * key.
 */
#include "song/JsonReader.h"

#include <gtest/gtest.h>

#include <string>

namespace tonegraph {
namespace {

using nlohmann::json;

TEST(JsonReader, ReadsWhatTheLibraryReads) {
    // The text mixes a fraction, a negative integer, an empty object and an empty list, escaped
    // quotes, null and the largest unsigned 64-bit integer, so equality with json::parse shows
    // that readJson keeps every kind of value the library reads.
    const std::string text = R"({"tempo": 230.5, "tracks": [{"order": [1, 0, -2]}, {}, []],
        "name": "a \"quoted\" name", "flags": [true, false, null], "big": 18446744073709551615})";
    json document;
    std::string error;
    ASSERT_TRUE(readJson(text, document, error)) << error;
    EXPECT_EQ(document, json::parse(text));
}

struct Refused {
    const char* what;
    std::string text;
    // Built by brace initialisation in the cases below: as the expected messages show, the first
    // value is the nesting depth allowed and the second the number of values allowed.
    JsonLimits limits;
    std::string message;
};

// For the too-many-values case, the object, the list, 1 and 2 already make four values, so the
// fifth, the 3 at a[2], is refused. For the too-deep case, the fourth "[" at column 4 opens a list
// inside three others.
TEST(JsonReader, EveryFaultNamesItsLineColumnAndField) {
    const Refused cases[] = {
        {"duplicate key",
         "{\"tempo\": 230,\n \"tempo\": 120}",
         {}, //
         "line 2, column 2, tempo: \"tempo\" appears twice in one object (first at line 1, column 2)"},
        {"duplicate key deep inside",
         "{\"tracks\": [{}, {\"order\": [1],\n   \"a\\\"b\": 1, \"a\\\"b\": 2}]}",
         {},
         "line 2, column 15, tracks[1].a\"b: \"a\"b\" appears twice in one object (first at line 2, column "
         "4)"},
        {"number overflow",
         "{\"tracks\": [{\"settings\": [0,\n  1e309]}]}",
         {},
         "line 2, column 3, tracks[0].settings[1]: the number 1e309 is too large"},
        {"negative overflow", "[-2e400]", {}, "line 1, column 2, [0]: the number -2e400 is too large"},
        {"too deep",
         "[[[[1]]]]",
         {3, 100},
         "line 1, column 4, [0][0][0]: lists and objects are nested more than 3 deep"},
        {"too many values",
         "{\"a\": [1, 2, 3, 4, 5]}",
         {64, 4},
         "line 1, column 15, a[2]: more than 4 values; no song needs that many"},
    };
    // Each case must be refused and its message must match in full, so any change of wording or
    // position breaks the test.
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        json document;
        std::string error;
        EXPECT_FALSE(readJson(c.text, document, error, c.limits));
        EXPECT_EQ(error, c.message);
    }
}

TEST(JsonReader, SyntaxErrorsKeepTheParsersPlace) {
    json document;
    std::string error;
    EXPECT_FALSE(readJson("{\n  \"tempo\": ", document, error));
    // rfind with start 0 checks only the beginning of the message, because the library's own text
    // follows the position.
    EXPECT_EQ(error.rfind("not valid JSON: parse error at line 2, column 12", 0), 0u) << error;
    EXPECT_FALSE(readJson("", document, error));
    EXPECT_EQ(error.rfind("not valid JSON: parse error at line 1, column 1", 0), 0u) << error;
    // Text after one whole document is refused as well; only the result is checked here, not the
    // wording.
    EXPECT_FALSE(readJson("{} {}", document, error)) << "text after the document";
}

TEST(JsonReader, CommentsAreReadOnlyWhenAllowed) {
    // Comments stand before the document, inside an object between key and value, and at the end
    // of a line inside a list, so each place must be skipped.
    const std::string text = "// song\n{\"tempo\": /* bpm */ 120, \"a\": [1, // one\n 2]}";
    json document;
    std::string error;
    // With default limits, comments are a syntax error.
    EXPECT_FALSE(readJson(text, document, error));
    JsonLimits limits;
    limits.allowComments = true;
    ASSERT_TRUE(readJson(text, document, error, limits)) << error;
    EXPECT_EQ(document, json::parse(R"({"tempo": 120, "a": [1, 2]})"));
}

TEST(JsonReader, FindsTheLineAndColumnOfAValueByItsPointer) {
    const std::string text =
        "{\"tracks\": [\n"
        "  {\"name\": \"a/b\", /* {\"name\": 1} */ \"list\": [10, \"x]\", [1, 2], {\"k\": 3}]},\n"
        "  // \"order\": [],\n"
        "  {\"a\\\"b\": 7, \"a~b\": {\"c\": [true, null]}}\n"
        "]}";
    json document;
    std::string error;
    JsonLimits limits;
    limits.allowComments = true;
    // The text holds a slash in a string, brackets and braces inside a string and inside comments,
    // and a commented-out "order" key. Finding places must skip all of these, or the lookups below
    // would land on the wrong characters.
    ASSERT_TRUE(readJson(text, document, error, limits)) << error;
    struct Case {
        std::string pointer;
        bool key;
        std::string place; // empty: not found
    };
    // With the key flag, the place is where the key's quote starts rather than where the value
    // starts: "/tracks" gives column 2 for its key and column 12 for its "[". An empty pointer, an
    // index past the end, a key that appears only in a comment and a non-numeric index all give no
    // place. "~0" in "/tracks/1/a~0b" stands for "~" under the JSON pointer rules.
    const Case cases[] = {
        {"", false, ""}, // the whole document
        {"/tracks", false, "line 1, column 12"},
        {"/tracks", true, "line 1, column 2"},
        {"/tracks/0/name", false, "line 2, column 12"},
        {"/tracks/0/list", true, "line 2, column 37"},
        {"/tracks/0/list/2/1", false, "line 2, column 60"},
        {"/tracks/0/list/3/k", false, "line 2, column 70"},
        {"/tracks/1/a\"b", false, "line 4, column 12"},
        {"/tracks/1/a~0b/c/1", false, "line 4, column 35"},
        {"/tracks/2", false, ""},
        {"/tracks/0/list/9", false, ""},
        {"/tracks/0/order", false, ""},
        {"/tracks/x", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pointer);
        EXPECT_EQ(describeJsonPlace(text, JsonPlace{json::json_pointer(c.pointer), c.key}), c.place);
    }
}

} // namespace
} // namespace tonegraph
