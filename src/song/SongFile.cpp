#include "song/SongFile.h"

#include "song/JsonReader.h"
#include "song/SongValidator.h"

#include <nlohmann/json.hpp>

#include <array>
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

struct FormatError {
    std::string message;
};

template <typename... Parts> [[noreturn]] void fail(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    throw FormatError{text.str()};
}

// Where a value sits, for messages: a text, or a function that writes it. Values of long lists
// give functions, so that their places are written out only when a message needs one.
template <typename Place> std::string writtenPlace(const Place& place) {
    if constexpr (std::is_invocable_v<const Place&>) {
        return place();
    } else {
        return std::string(place);
    }
}

template <typename Place> const json& field(const json& object, const char* name, const Place& place) {
    if (!object.is_object()) {
        fail(writtenPlace(place), ": must be an object");
    }
    const auto found = object.find(name);
    if (found == object.end()) {
        fail(writtenPlace(place), ": missing field \"", name, "\"");
    }
    return *found;
}

const json* optionalField(const json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

template <typename Place> const json& array(const json& value, const Place& place) {
    if (!value.is_array()) {
        fail(writtenPlace(place), ": must be a list");
    }
    return value;
}

// A whole number within [low, high].
template <typename Place>
long long integer(const json& value, long long low, long long high, const Place& place) {
    if (!value.is_number()) {
        fail(writtenPlace(place), " is not a number");
    }
    const double number = value.get<double>();
    if (!(number >= static_cast<double>(low) && number <= static_cast<double>(high)) ||
        number != static_cast<double>(static_cast<long long>(number))) {
        fail(writtenPlace(place), " ", value.dump(), " is not a whole number ", low, "..", high);
    }
    return static_cast<long long>(number);
}

// A number as the tables store it: float32 (a value beyond float range becomes infinite and is
// refused by the song check).
template <typename Place> float real(const json& value, const Place& place) {
    if (!value.is_number()) {
        fail(writtenPlace(place), " is not a number");
    }
    return static_cast<float>(value.get<double>());
}

const char* const kKindFields[3] = {"voiceAudio", "instrumentAudio", "control"};
const char* const kKindNames[3] = {"voice audio", "instrument audio", "control"};

void encodeEntries(const json& track, int t, int kind, SongBuffers& song, int& entryCount) {
    const json* list = optionalField(track, kKindFields[kind]);
    entryCount = 0;
    if (list == nullptr) {
        return;
    }
    std::ostringstream listPlace;
    listPlace << "track " << t << ", " << kKindFields[kind];
    array(*list, listPlace.str());
    if (list->size() > 255) {
        fail(listPlace.str(), ": ", list->size(), " entries; at most 255");
    }
    for (std::size_t e = 0; e < list->size(); ++e) {
        const json& entry = (*list)[e];
        std::ostringstream placeText;
        placeText << "track " << t << ", " << kKindNames[kind] << " entry " << e;
        const std::string place = placeText.str();
        const long long slot = integer(field(entry, "slot", place), 0, 254, place + ": slot");
        const long long type = integer(field(entry, "type", place), 0, 254, place + ": type");
        const json empty = json::array();
        const json* parameters = optionalField(entry, "parameters");
        const json* connections = optionalField(entry, "connections");
        const json* routes = optionalField(entry, "routes");
        const json& parameterList =
            array(parameters != nullptr ? *parameters : empty, place + ": parameters");
        const json& connectionList =
            array(connections != nullptr ? *connections : empty, place + ": connections");
        const json& routeList = array(routes != nullptr ? *routes : empty, place + ": routes");
        if (parameterList.size() > 255 || connectionList.size() > 255 || routeList.size() > 255) {
            fail(place, ": at most 255 parameters, connections and routes each");
        }
        if (kind != 2 && !routeList.empty()) {
            fail(place, ": only control modules drive routes");
        }
        putU8(song.buildEntries, static_cast<std::uint32_t>(slot));
        putU8(song.buildEntries, static_cast<std::uint32_t>(type));
        putU8(song.buildEntries, static_cast<std::uint32_t>(parameterList.size()));
        putU8(song.buildEntries, static_cast<std::uint32_t>(connectionList.size()));
        if (kind == 2) {
            putU8(song.buildEntries, static_cast<std::uint32_t>(routeList.size()));
        }
        for (std::size_t j = 0; j < parameterList.size(); ++j) {
            putF32(song.parameterValues,
                   real(parameterList[j], [&] { return place + ": parameter " + std::to_string(j + 1); }));
        }
        for (std::size_t c = 0; c < connectionList.size(); ++c) {
            std::ostringstream where;
            where << place << ": connection " << c;
            const json& connection = connectionList[c];
            putU8(song.connectionList,
                  static_cast<std::uint32_t>(
                      integer(field(connection, "input", where.str()), 0, 255, where.str() + ": input")));
            putU8(song.connectionList,
                  static_cast<std::uint32_t>(
                      integer(field(connection, "from", where.str()), 0, 255, where.str() + ": from")));
            const json* output = optionalField(connection, "output");
            putU8(song.connectionList,
                  static_cast<std::uint32_t>(
                      output != nullptr ? integer(*output, 0, 255, where.str() + ": output") : 0));
        }
        for (std::size_t r = 0; r < routeList.size(); ++r) {
            std::ostringstream where;
            where << place << ": route " << r;
            const json& route = routeList[r];
            putU32(song.routeList,
                   static_cast<std::uint32_t>(static_cast<std::int32_t>(
                       integer(field(route, "target", where.str()), std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max(), where.str() + ": target"))));
            putF32(song.routeList, real(field(route, "amount", where.str()), where.str() + ": amount"));
        }
        ++entryCount;
    }
}

void encode(const json& root, SongBuffers& song) {
    if (!root.is_object()) {
        fail("the song must be a JSON object");
    }
    song.songTempo = real(field(root, "tempo", "song"), "tempo");
    song.silenceThreshold = real(field(root, "silenceThreshold", "song"), "silenceThreshold");

    const json& orderLengths = array(field(root, "orderLengths", "song"), "orderLengths");
    if (orderLengths.empty() || orderLengths.size() > 65535) {
        fail("orderLengths: needs 1..65535 order positions");
    }
    song.positionCount = static_cast<int>(orderLengths.size());
    for (std::size_t s = 0; s < orderLengths.size(); ++s) {
        putU16(song.orderLengths, static_cast<std::uint32_t>(integer(orderLengths[s], 0, 65535, [&] {
                   return "orderLengths[" + std::to_string(s) + "]";
               })));
    }

    const json& tracks = array(field(root, "tracks", "song"), "tracks");
    if (tracks.size() != kTrackCount) {
        fail("tracks: the song needs exactly ", kTrackCount, " tracks, has ", tracks.size());
    }
    std::vector<std::uint8_t> counts;
    for (int t = 0; t < kTrackCount; ++t) {
        const json& track = tracks[static_cast<std::size_t>(t)];
        std::ostringstream placeText;
        placeText << "track " << t;
        const std::string place = placeText.str();
        if (!track.is_object()) {
            fail(place, ": must be an object");
        }
        int entryCounts[3] = {0, 0, 0};
        for (int kind = 0; kind < 3; ++kind) {
            encodeEntries(track, t, kind, song, entryCounts[kind]);
        }
        const json& settings = array(field(track, "settings", place), place + ": settings");
        if (settings.size() != kSettingsCount) {
            fail(place, ": settings: needs the five values mode, glideTime, glideShape, retriggerVelocity, "
                        "velocityGain");
        }
        for (int kind = 0; kind < 3; ++kind) {
            putU8(counts, static_cast<std::uint32_t>(entryCounts[kind]));
        }
        putU8(counts, 1);
        // The settings entry: slot 0, no module, five values.
        for (int i = 0; i < kSettingsCount; ++i) {
            std::ostringstream where;
            where << place << ": settings[" << i << "]";
            putF32(song.parameterValues, real(settings[static_cast<std::size_t>(i)], where.str()));
        }
        const std::uint8_t settingsEntry[kEntryBytes] = {0, kNoModule, kSettingsCount, 0};
        // Entries are ordered by kind: the settings entry goes after the three patch kinds' entries,
        // which encodeEntries appended in order.
        song.buildEntries.insert(song.buildEntries.end(), settingsEntry, settingsEntry + kEntryBytes);

        const json& order = array(field(track, "order", place), place + ": order");
        if (order.size() != orderLengths.size()) {
            fail(place, ": order: ", order.size(), " positions where orderLengths has ", orderLengths.size());
        }
        std::vector<std::uint8_t> trackOrder;
        for (std::size_t s = 0; s < order.size(); ++s) {
            putU8(trackOrder, static_cast<std::uint32_t>(integer(order[s], 0, 255, [&] {
                      return place + ": order[" + std::to_string(s) + "]";
                  })));
        }
        song.orderList.insert(song.orderList.end(), trackOrder.begin(), trackOrder.end());
    }
    song.buildCounts = counts;

    const json& patterns = array(field(root, "patterns", "song"), "patterns");
    if (patterns.empty() || patterns.size() > 256) {
        fail("patterns: needs 1..256 patterns");
    }
    song.patternCount = static_cast<int>(patterns.size());
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const json& events = array(patterns[p], [&] { return "pattern " + std::to_string(p); });
        putU32(song.patternEventCounts, static_cast<std::uint32_t>(events.size()));
        for (std::size_t e = 0; e < events.size(); ++e) {
            const auto where = [&] {
                return "pattern " + std::to_string(p) + ", event " + std::to_string(e);
            };
            const auto whereField = [&](const char* name) {
                return [&where, name] { return where() + ": " + name; };
            };
            const json& event = events[e];
            if (!event.is_object()) {
                fail(where(), ": must be an object");
            }
            const auto whole = [&](const char* name, long long low, long long high) {
                return integer(field(event, name, where), low, high, whereField(name));
            };
            if (optionalField(event, "address") != nullptr) {
                const long long delta = whole("delta", 0, 65535 - 256);
                putU16(song.rowDeltas, static_cast<std::uint32_t>(delta + 256));
                putU32(song.parameterChanges, static_cast<std::uint32_t>(static_cast<std::int32_t>(
                                                  whole("address", std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()))));
                putF32(song.parameterChanges, real(field(event, "value", where), whereField("value")));
                continue;
            }
            putU16(song.rowDeltas, static_cast<std::uint32_t>(whole("delta", 0, 255)));
            putU8(song.noteKeys, static_cast<std::uint32_t>(whole("key", 0, 127)));
            putU8(song.noteVelocities, static_cast<std::uint32_t>(whole("velocity", 0, 127)));
            putU16(song.noteLengths, static_cast<std::uint32_t>(whole("length", 1, 65535)));
        }
    }
}

} // namespace

bool encodeSongJson(const std::string& text, SongBuffers& song, std::string& error) {
    json root;
    if (!readJson(text, root, error)) {
        return false;
    }
    song = SongBuffers{};
    try {
        encode(root, song);
    } catch (const FormatError& formatError) {
        error = formatError.message;
        return false;
    } catch (const json::exception& typeError) {
        error = typeError.what();
        return false;
    }
    return true;
}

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
        message << path << ": larger than " << maxBytes / (1024 * 1024) << " MiB; a " << kind
                << " is far smaller";
        error = message.str();
        return false;
    };
    const std::uintmax_t size = fs::file_size(path, code);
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
    while (text.size() <= maxBytes && file.read(piece.data(), piece.size()).gcount() > 0) {
        text.append(piece.data(), static_cast<std::size_t>(file.gcount()));
    }
    if (file.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    if (text.size() > maxBytes) {
        return tooLarge();
    }
    return true;
}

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
    if (!encodeSongJson(text, song, message)) {
        error = path + ": " + message;
        return false;
    }
    message = validateSong(song.tables());
    if (!message.empty()) {
        error = path + ": " + message;
        return false;
    }
    if (trackNames != nullptr) {
        *trackNames = songTrackNames(text);
    }
    return true;
}

} // namespace tonegraph
