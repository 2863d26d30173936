/*
 * Turns a song's JSON text, in either the numeric or the readable form, into the packed byte
 * streams of SongBuffers, and reads song files from disk. loadSongFile reads the file with a size
 * bound and parses it with comments allowed. encodeDocument translates a readable song into the
 * numeric form first, then encode walks root, tracks, entries and patterns, appending to the
 * buffers in stream order. Any fault throws FormatError with a message and a JSON place, which
 * encodeDocument turns into "line:column, message". After encoding, the song check runs on the
 * tables, and for readable songs its messages get track and pattern names added.
 */
#include "song/SongFile.h"

#include "song/JsonReader.h"
#include "song/NameSuggestion.h"
#include "song/ReadableSong.h"
#include "song/SongValidator.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <type_traits>

namespace tonegraph {

namespace {

using nlohmann::json;
using Pointer = json::json_pointer;

// Thrown only through fail and caught only in encodeDocument, so encoding stops at the first fault
// and leaves the buffers partly written.
struct FormatError {
    std::string message;
    JsonPlace place;
};

// The parts are streamed with a fold expression, so numbers and strings mix freely in one message.
template <typename... Parts> [[noreturn]] void fail(const JsonPlace& place, const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    throw FormatError{text.str(), place};
}

// Where a value sits, for messages: a text, or a function that writes it. Values of long lists
// give functions, so that their places are written out only when a message needs one. The same
// for the value's JSON pointer (for the line and column).
template <typename Place> std::string writtenPlace(const Place& place) {
    // A callable place is only invoked here, that is, only when a message is actually being built.
    if constexpr (std::is_invocable_v<const Place&>) {
        return place();
    } else {
        return std::string(place);
    }
}

template <typename Locate> Pointer pointerOf(const Locate& locate) {
    if constexpr (std::is_invocable_v<const Locate&>) {
        return locate();
    } else {
        return Pointer(locate);
    }
}

// The flag is false for a value's own place; checkFields builds the one place with true, for an
// unknown field.
template <typename Locate> JsonPlace valueAt(const Locate& locate) {
    return {pointerOf(locate), false};
}

template <typename Place, typename Locate>
void checkFields(const json& object, const std::vector<std::string>& known, const Place& place,
                 const Locate& locate) {
    // When didYouMean has no suggestion, the message lists every known field instead. The place is
    // the object's pointer extended by the unknown member's name.
    if (const std::string* unknown = firstUnknownField(object, known)) {
        const std::string suggestion = didYouMean(*unknown, known);
        fail(JsonPlace{pointerOf(locate) / *unknown, true}, writtenPlace(place), ": unknown field \"",
             *unknown, "\"", suggestion.empty() ? " (known fields: " + joinNames(known) + ")" : suggestion);
    }
}

template <typename Place, typename Locate>
const json& field(const json& object, const char* name, const Place& place, const Locate& locate) {
    // The object check lives here, so callers can pass any member without testing its type first;
    // a missing field is reported at the containing object.
    if (!object.is_object()) {
        fail(valueAt(locate), writtenPlace(place), ": must be an object");
    }
    const auto found = object.find(name);
    if (found == object.end()) {
        fail(valueAt(locate), writtenPlace(place), ": missing field \"", name, "\"");
    }
    return *found;
}

// nlohmann's find returns end() for a value that is not an object, so this gives nullptr for
// non-objects too.
const json* optionalField(const json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

template <typename Place, typename Locate>
const json& array(const json& value, const Place& place, const Locate& locate) {
    if (!value.is_array()) {
        fail(valueAt(locate), writtenPlace(place), ": must be a list");
    }
    return value;
}

// A whole number within [low, high].
template <typename Place, typename Locate>
long long integer(const json& value, long long low, long long high, const Place& place,
                  const Locate& locate) {
    if (!value.is_number()) {
        fail(valueAt(locate), writtenPlace(place), " is not a number");
    }
    // The value is read as a double, so 3.0 passes as 3 and 3.5 fails. The range test comes first
    // and short-circuits, so the cast to long long only runs on numbers that fit: 256 against
    // 0..255 fails before any cast.
    const double number = value.get<double>();
    if (!(number >= static_cast<double>(low) && number <= static_cast<double>(high)) ||
        number != static_cast<double>(static_cast<long long>(number))) {
        fail(valueAt(locate), writtenPlace(place), " ", value.dump(), " is not a whole number ", low, "..",
             high);
    }
    return static_cast<long long>(number);
}

// A number as the tables store it: float32 (a value beyond float range becomes infinite and is
// refused by the song check).
template <typename Place, typename Locate>
float real(const json& value, const Place& place, const Locate& locate) {
    if (!value.is_number()) {
        fail(valueAt(locate), writtenPlace(place), " is not a number");
    }
    return static_cast<float>(value.get<double>());
}

// Indexed by kind: 0 voice audio, 1 instrument audio, 2 control; only kind 2 writes a route count
// and routes.
const char* const kKindFields[3] = {"voiceAudio", "instrumentAudio", "control"};
const char* const kKindNames[3] = {"voice audio", "instrument audio", "control"};

// These lists decide what checkFields accepts and what it offers as suggestions for a misspelt
// field.
const std::vector<std::string> kRootFields = {"tempo", "silenceThreshold", "orderLengths", "tracks",
                                              "patterns"};
const std::vector<std::string> kTrackFields = {"name",    "voiceAudio", "instrumentAudio",
                                               "control", "settings",   "order"};
const std::vector<std::string> kEntryFields = {"slot", "type", "parameters", "connections", "routes"};
const std::vector<std::string> kConnectionFields = {"input", "from", "output"};
const std::vector<std::string> kRouteFields = {"target", "amount"};
const std::vector<std::string> kNoteFields = {"delta", "key", "velocity", "length"};
const std::vector<std::string> kChangeFields = {"delta", "address", "value"};

// entryCount is reset first, so an absent list counts as 0 entries. Each entry appends its header
// bytes to buildEntries, its parameters to the shared parameterValues stream, three bytes per
// connection to connectionList and an int32 target plus float amount per route to routeList. The
// reader can only split these streams again by walking entries in the same order.
void encodeEntries(const json& track, int t, int kind, SongBuffers& song, int& entryCount) {
    const json* list = optionalField(track, kKindFields[kind]);
    entryCount = 0;
    if (list == nullptr) {
        return;
    }
    const Pointer listWhere = Pointer("/tracks") / static_cast<std::size_t>(t) / kKindFields[kind];
    std::ostringstream listPlace;
    listPlace << "track " << t << ", " << kKindFields[kind];
    array(*list, listPlace.str(), listWhere);
    // The entry count is later written as one byte, hence 255.
    if (list->size() > 255) {
        fail(valueAt(listWhere), listPlace.str(), ": ", list->size(), " entries; at most 255");
    }
    for (std::size_t e = 0; e < list->size(); ++e) {
        const json& entry = (*list)[e];
        const Pointer where = listWhere / e;
        std::ostringstream placeText;
        placeText << "track " << t << ", " << kKindNames[kind] << " entry " << e;
        const std::string place = placeText.str();
        checkFields(entry, kEntryFields, place, where);
        const long long slot =
            integer(field(entry, "slot", place, where), 0, 254, place + ": slot", where / "slot");
        const long long type =
            integer(field(entry, "type", place, where), 0, 254, place + ": type", where / "type");
        // An absent list is treated as an empty array, so it still passes through array() and
        // writes a count of 0.
        const json empty = json::array();
        const json* parameters = optionalField(entry, "parameters");
        const json* connections = optionalField(entry, "connections");
        const json* routes = optionalField(entry, "routes");
        const json& parameterList =
            array(parameters != nullptr ? *parameters : empty, place + ": parameters", where / "parameters");
        const json& connectionList = array(connections != nullptr ? *connections : empty,
                                           place + ": connections", where / "connections");
        const json& routeList =
            array(routes != nullptr ? *routes : empty, place + ": routes", where / "routes");
        // Each of these counts is written as one byte of the entry header.
        if (parameterList.size() > 255 || connectionList.size() > 255 || routeList.size() > 255) {
            fail(valueAt(where), place, ": at most 255 parameters, connections and routes each");
        }
        // The header is four bytes for audio kinds and five for control, because only control adds
        // the route count.
        if (kind != 2 && !routeList.empty()) {
            fail(valueAt(where / "routes"), place, ": only control modules drive routes");
        }
        putU8(song.buildEntries, static_cast<std::uint32_t>(slot));
        putU8(song.buildEntries, static_cast<std::uint32_t>(type));
        putU8(song.buildEntries, static_cast<std::uint32_t>(parameterList.size()));
        putU8(song.buildEntries, static_cast<std::uint32_t>(connectionList.size()));
        if (kind == 2) {
            putU8(song.buildEntries, static_cast<std::uint32_t>(routeList.size()));
        }
        // Messages number parameters from 1 while the pointer counts from 0; the lambdas keep long
        // parameter lists from building place text for every value.
        for (std::size_t j = 0; j < parameterList.size(); ++j) {
            putF32(song.parameterValues,
                   real(
                       parameterList[j], [&] { return place + ": parameter " + std::to_string(j + 1); },
                       [&] { return where / "parameters" / j; }));
        }
        for (std::size_t c = 0; c < connectionList.size(); ++c) {
            std::ostringstream placeOfConnection;
            placeOfConnection << place << ": connection " << c;
            const std::string at = placeOfConnection.str();
            const Pointer connectionWhere = where / "connections" / c;
            const json& connection = connectionList[c];
            checkFields(connection, kConnectionFields, at, connectionWhere);
            const long long input = integer(field(connection, "input", at, connectionWhere), 0, 255,
                                            at + ": input", connectionWhere / "input");
            const long long from = integer(field(connection, "from", at, connectionWhere), 0, 255,
                                           at + ": from", connectionWhere / "from");
            const json* output = optionalField(connection, "output");
            putU8(song.connectionList, static_cast<std::uint32_t>(input));
            putU8(song.connectionList, static_cast<std::uint32_t>(from));
            // An absent output is written as 0.
            putU8(song.connectionList,
                  static_cast<std::uint32_t>(output != nullptr ? integer(*output, 0, 255, at + ": output",
                                                                         connectionWhere / "output")
                                                               : 0));
        }
        for (std::size_t r = 0; r < routeList.size(); ++r) {
            std::ostringstream placeOfRoute;
            placeOfRoute << place << ": route " << r;
            const std::string at = placeOfRoute.str();
            const Pointer routeWhere = where / "routes" / r;
            const json& route = routeList[r];
            checkFields(route, kRouteFields, at, routeWhere);
            const long long target =
                integer(field(route, "target", at, routeWhere), std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max(), at + ": target", routeWhere / "target");
            const float amount =
                real(field(route, "amount", at, routeWhere), at + ": amount", routeWhere / "amount");
            // The signed target is stored by its two's-complement bits through the uint32 writer.
            putU32(song.routeList, static_cast<std::uint32_t>(static_cast<std::int32_t>(target)));
            putF32(song.routeList, amount);
        }
        ++entryCount;
    }
}

// Streams are filled in a fixed order: tempo and threshold, order lengths as u16, then per track
// its entries, settings values and order bytes, and finally patterns. Each track's counts are
// gathered in a local vector and stored once every track has passed.
void encode(const json& root, SongBuffers& song) {
    if (!root.is_object()) {
        fail(JsonPlace{}, "the song must be a JSON object");
    }
    const Pointer top;
    checkFields(root, kRootFields, "song", top);
    song.songTempo = real(field(root, "tempo", "song", top), "tempo", "/tempo");
    song.silenceThreshold =
        real(field(root, "silenceThreshold", "song", top), "silenceThreshold", "/silenceThreshold");

    const json& orderLengths =
        array(field(root, "orderLengths", "song", top), "orderLengths", "/orderLengths");
    // At least one position is required, and both the count and each length must fit 16 bits; a
    // length of 0 rows is accepted here.
    if (orderLengths.empty() || orderLengths.size() > 65535) {
        fail(valueAt("/orderLengths"), "orderLengths: needs 1..65535 order positions");
    }
    song.positionCount = static_cast<int>(orderLengths.size());
    for (std::size_t s = 0; s < orderLengths.size(); ++s) {
        putU16(song.orderLengths,
               static_cast<std::uint32_t>(integer(
                   orderLengths[s], 0, 65535, [&] { return "orderLengths[" + std::to_string(s) + "]"; },
                   [&] { return Pointer("/orderLengths") / s; })));
    }

    const json& tracks = array(field(root, "tracks", "song", top), "tracks", "/tracks");
    // The order list and counts are laid out per track, so the track count must match exactly.
    if (tracks.size() != kTrackCount) {
        fail(valueAt("/tracks"), "tracks: the song needs exactly ", kTrackCount, " tracks, has ",
             tracks.size());
    }
    // Each track adds four count bytes: its three kinds' entry counts and then 1 for the settings
    // entry.
    std::vector<std::uint8_t> counts;
    for (int t = 0; t < kTrackCount; ++t) {
        const json& track = tracks[static_cast<std::size_t>(t)];
        const Pointer where = Pointer("/tracks") / static_cast<std::size_t>(t);
        std::ostringstream placeText;
        placeText << "track " << t;
        const std::string place = placeText.str();
        if (!track.is_object()) {
            fail(valueAt(where), place, ": must be an object");
        }
        checkFields(track, kTrackFields, place, where);
        int entryCounts[3] = {0, 0, 0};
        for (int kind = 0; kind < 3; ++kind) {
            encodeEntries(track, t, kind, song, entryCounts[kind]);
        }
        const json& settings =
            array(field(track, "settings", place, where), place + ": settings", where / "settings");
        // The kind lists are optional, but settings is required and must have exactly
        // kSettingsCount values.
        if (settings.size() != kSettingsCount) {
            fail(valueAt(where / "settings"), place,
                 ": settings: needs the five values mode, glideTime, glideShape, retriggerVelocity, "
                 "velocityGain");
        }
        for (int kind = 0; kind < 3; ++kind) {
            putU8(counts, static_cast<std::uint32_t>(entryCounts[kind]));
        }
        putU8(counts, 1);
        // The settings entry: slot 0, no module, five values.
        for (std::size_t i = 0; i < kSettingsCount; ++i) {
            std::ostringstream placeOfSetting;
            placeOfSetting << place << ": settings[" << i << "]";
            putF32(song.parameterValues, real(settings[i], placeOfSetting.str(), where / "settings" / i));
        }
        // The settings header holds slot 0, kNoModule as its type, kSettingsCount parameters and
        // no connections.
        const std::uint8_t settingsEntry[kEntryBytes] = {0, kNoModule, kSettingsCount, 0};
        // Entries are ordered by kind: the settings entry goes after the three patch kinds' entries,
        // which encodeEntries appended in order.
        song.buildEntries.insert(song.buildEntries.end(), settingsEntry, settingsEntry + kEntryBytes);

        const json& order = array(field(track, "order", place, where), place + ": order", where / "order");
        // Every track needs one pattern number per order position; the runs are appended track
        // after track, so track t's position s sits at t times the position count plus s.
        if (order.size() != orderLengths.size()) {
            fail(valueAt(where / "order"), place, ": order: ", order.size(),
                 " positions where orderLengths has ", orderLengths.size());
        }
        std::vector<std::uint8_t> trackOrder;
        for (std::size_t s = 0; s < order.size(); ++s) {
            // Pattern numbers are only checked to fit a byte here, not against the number of
            // patterns.
            putU8(trackOrder,
                  static_cast<std::uint32_t>(integer(
                      order[s], 0, 255, [&] { return place + ": order[" + std::to_string(s) + "]"; },
                      [&] { return where / "order" / s; })));
        }
        song.orderList.insert(song.orderList.end(), trackOrder.begin(), trackOrder.end());
    }
    song.buildCounts = counts;

    const json& patterns = array(field(root, "patterns", "song", top), "patterns", "/patterns");
    // Pattern numbers in the order list are bytes, so at most 256 patterns can be reached.
    if (patterns.empty() || patterns.size() > 256) {
        fail(valueAt("/patterns"), "patterns: needs 1..256 patterns");
    }
    song.patternCount = static_cast<int>(patterns.size());
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        // Patterns and events can be many, so their places are lambdas built only on failure.
        const json& events = array(
            patterns[p], [&] { return "pattern " + std::to_string(p); },
            [&] { return Pointer("/patterns") / p; });
        putU32(song.patternEventCounts, static_cast<std::uint32_t>(events.size()));
        for (std::size_t e = 0; e < events.size(); ++e) {
            const auto place = [&] {
                return "pattern " + std::to_string(p) + ", event " + std::to_string(e);
            };
            const auto placeOf = [&](const char* name) {
                return [&place, name] { return place() + ": " + name; };
            };
            const auto where = [&] { return Pointer("/patterns") / p / e; };
            const auto whereOf = [&](const char* name) { return [&where, name] { return where() / name; }; };
            const json& event = events[e];
            if (!event.is_object()) {
                fail(valueAt(where), place(), ": must be an object");
            }
            const auto whole = [&](const char* name, long long low, long long high) {
                return integer(field(event, name, place, where), low, high, placeOf(name), whereOf(name));
            };
            // An event with an "address" member is read as a change, and any other as a note, so a
            // change carrying "key" fails as an unknown field. Change deltas are stored with 256
            // added and note deltas as they are: a change delta of 4 is written as 260 and a note
            // delta of 4 as 4, which is how readers tell the kinds apart.
            if (optionalField(event, "address") != nullptr) {
                checkFields(event, kChangeFields, place, where);
                const long long delta = whole("delta", 0, 65535 - 256);
                putU16(song.rowDeltas, static_cast<std::uint32_t>(delta + 256));
                putU32(song.parameterChanges, static_cast<std::uint32_t>(static_cast<std::int32_t>(
                                                  whole("address", std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()))));
                putF32(song.parameterChanges,
                       real(field(event, "value", place, where), placeOf("value"), whereOf("value")));
                continue;
            }
            checkFields(event, kNoteFields, place, where);
            putU16(song.rowDeltas, static_cast<std::uint32_t>(whole("delta", 0, 255)));
            putU8(song.noteKeys, static_cast<std::uint32_t>(whole("key", 0, 127)));
            putU8(song.noteVelocities, static_cast<std::uint32_t>(whole("velocity", 0, 127)));
            // A length of at least 1 puts every note-off at least one row after its note-on.
            putU16(song.noteLengths, static_cast<std::uint32_t>(whole("length", 1, 65535)));
        }
    }
}

// Encodes a parsed document of either form; text, when not empty, is what it was read from, for
// the line and column of a fault.
bool encodeDocument(const json& root, SongBuffers& song, std::string& error, std::string_view text) {
    // Resetting first keeps contents of an earlier encode out of this one.
    song = SongBuffers{};
    const bool readable = isReadableSong(root);
    JsonPlace place;
    json translated;
    // A readable song is translated first; translation faults carry places in the original text,
    // so they can get a line and column.
    if (readable && !readableToNumeric(root, translated, error, &place)) {
        const std::string where = text.empty() ? std::string() : describeJsonPlace(text, place);
        error = where.empty() ? error : where + ", " + error;
        return false;
    }
    try {
        encode(readable ? translated : root, song);
    } catch (const FormatError& formatError) {
        // The places of a translated song's faults lie in its translation, not in the text.
        const std::string where =
            text.empty() || readable ? std::string() : describeJsonPlace(text, formatError.place);
        error = where.empty() ? formatError.message : where + ", " + formatError.message;
        return false;
    } catch (const json::exception& typeError) {
        error = typeError.what();
        return false;
    }
    return true;
}

// The song check counts tracks and patterns by number; for a readable song the message also gives
// their names: "track 1 (\"bass\"), order position 3: pattern 2 (\"fill\") has ...". Patterns past
// the written ones are the added silent pattern.
std::string withNames(const std::string& message, const json& readable) {
    // When the list is absent, pattern 0 is named "silence". The index just past the written
    // patterns is "silence" too; any other index out of range, or an item without a string name,
    // gives no name.
    const auto nameOf = [&](const char* list, std::size_t index) -> std::string {
        const json* items = optionalField(readable, list);
        if (items == nullptr || !items->is_array()) {
            return std::string(list) == "patterns" && index == 0 ? "silence" : "";
        }
        if (index >= items->size()) {
            return std::string(list) == "patterns" && index == items->size() ? "silence" : "";
        }
        const json& item = (*items)[index];
        const json* name = item.is_object() ? optionalField(item, "name") : nullptr;
        return name != nullptr && name->is_string() ? name->get<std::string>() : "";
    };
    // Each "track N" or "pattern N" (N of 1 to 6 digits, the word at a word's start) gets the name.
    std::string named;
    std::size_t copied = 0;
    // A match must start a word, so "subtrack 2" is left alone.
    const auto isWordCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    };
    for (std::size_t at = 0; at < message.size(); ++at) {
        if (at > 0 && isWordCharacter(message[at - 1])) {
            continue;
        }
        const char* list = message.compare(at, 6, "track ") == 0     ? "tracks"
                           : message.compare(at, 8, "pattern ") == 0 ? "patterns"
                                                                     : nullptr;
        if (list == nullptr) {
            continue;
        }
        // At most six digits are taken, which keeps stoul far from overflow; with "track 1234567"
        // only 123456 is read.
        const std::size_t digits = at + (list[0] == 't' ? 6 : 8);
        std::size_t end = digits;
        while (end < message.size() && end - digits < 6 &&
               std::isdigit(static_cast<unsigned char>(message[end]))) {
            ++end;
        }
        if (end == digits) {
            continue;
        }
        // The text up to the end of the number is copied before the name is added; setting at to
        // end - 1 resumes the scan right after the number.
        named += message.substr(copied, end - copied);
        copied = end;
        const std::string name = nameOf(list, std::stoul(message.substr(digits, end - digits)));
        if (!name.empty()) {
            named += " (\"" + name + "\")";
        }
        at = end - 1;
    }
    return named + message.substr(copied);
}

// Reads text into a document (comments allowed) and encodes it.
bool encodeText(const std::string& text, json& root, SongBuffers& song, std::string& error) {
    // Comments are allowed for song files; songTrackNames parses with readJson's default limits.
    JsonLimits limits;
    limits.allowComments = true;
    if (!readJson(text, root, error, limits)) {
        return false;
    }
    return encodeDocument(root, song, error, text);
}

} // namespace

// Without text, faults get no line and column.
bool encodeSongDocument(const nlohmann::json& root, SongBuffers& song, std::string& error) {
    return encodeDocument(root, song, error, {});
}

bool encodeSongJson(const std::string& text, SongBuffers& song, std::string& error) {
    json root;
    return encodeText(text, root, song, error);
}

// The file's status is checked before opening it, so directories, devices and pipes are refused
// without being opened.
bool readBoundedFile(const std::string& path, std::size_t maxBytes, const char* kind, std::string& text,
                     std::string& error) {
    namespace fs = std::filesystem;
    std::error_code code;
    const fs::file_status status = fs::status(path, code);
    if (code) {
        error = path + ": cannot be read (" + code.message() + ")";
        return false;
    }
    if (fs::is_directory(status)) {
        error = path + ": is a directory, not a " + kind;
        return false;
    }
    // Devices, pipes and sockets may never end or block the open itself: only plain files are read.
    if (!fs::is_regular_file(status)) {
        error = path + ": is not a regular file";
        return false;
    }
    const auto tooLarge = [&] {
        std::ostringstream message;
        // The MiB figure is rounded down by integer division: a 1.5 MiB limit prints as 1.
        message << path << ": larger than " << maxBytes / (1024 * 1024) << " MiB; a " << kind
                << " is far smaller";
        error = message.str();
        return false;
    };
    const std::uintmax_t size = fs::file_size(path, code);
    // If file_size fails, the size test is skipped and the read loop's bound still applies.
    if (!code && size > maxBytes) {
        return tooLarge();
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    // Read in pieces up to one byte past the limit, which tells a file that is too large (even
    // one that grows while it is read).
    text.clear();
    std::array<char, 65536> piece;
    // The loop stops as soon as text exceeds maxBytes, so at most maxBytes plus one 64 KiB piece
    // is held. A short final read sets failbit but still has a gcount, so its bytes are appended
    // and the next read ends the loop.
    while (text.size() <= maxBytes && file.read(piece.data(), piece.size()).gcount() > 0) {
        text.append(piece.data(), static_cast<std::size_t>(file.gcount()));
    }
    // The end of the file sets failbit, which is expected; only badbit means the read failed.
    if (file.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    if (text.size() > maxBytes) {
        return tooLarge();
    }
    return true;
}

// Any parse failure or a root that is not an object gives an empty list. Otherwise each track adds
// its name or an empty string, so indexes match track numbers.
std::vector<std::string> songTrackNames(const std::string& text) {
    std::vector<std::string> names;
    json root;
    std::string error;
    if (!readJson(text, root, error) || !root.is_object()) {
        return names;
    }
    const json* tracks = optionalField(root, "tracks");
    if (tracks == nullptr || !tracks->is_array()) {
        return names;
    }
    for (const json& track : *tracks) {
        const json* name = track.is_object() ? optionalField(track, "name") : nullptr;
        names.push_back(name != nullptr && name->is_string() ? name->get<std::string>() : std::string());
    }
    return names;
}

bool loadSongFile(const std::string& path, SongBuffers& song, std::string& error,
                  std::vector<std::string>* trackNames) {
    std::string text;
    if (!readSongText(path, text, error)) {
        return false;
    }
    std::string message;
    json root;
    if (!encodeText(text, root, song, message)) {
        error = path + ": " + message;
        return false;
    }
    // The song check runs only on tables that encoded; a non-empty message is a fault, and for a
    // readable root it gets track and pattern names.
    message = validateSong(song.tables());
    if (!message.empty()) {
        error = path + ": " + (isReadableSong(root) ? withNames(message, root) : message);
        return false;
    }
    // Track names are only written on success, taken from the file's own text.
    if (trackNames != nullptr) {
        *trackNames = songTrackNames(text);
    }
    return true;
}

} // namespace tonegraph
