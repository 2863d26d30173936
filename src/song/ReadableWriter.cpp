#include "song/ReadableWriter.h"

#include "engine/Event.h"
#include "engine/ModuleFactory.h"
#include "song/SongFile.h"
#include "song/SongTables.h"
#include "song/SongValidator.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

namespace tonegraph {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct ConversionError {
    std::string message;
};

template <typename... Parts> [[noreturn]] void fail(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    throw ConversionError{text.str()};
}

// A value as the tables store it.
float storedFloat(const json& value) {
    return static_cast<float>(value.get<double>());
}

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The four module lists of a readable track, in the order they are written.
enum ModuleList { kVoiceAudioList, kInstrumentAudioList, kInstrumentControlList, kVoiceControlList };
const char* const kListFields[4] = {"voiceAudio", "instrumentAudio", "instrumentControl", "voiceControl"};
const ModuleTable kListTables[4] = {ModuleTable::VoiceAudio, ModuleTable::InstrumentAudio,
                                    ModuleTable::InstrumentControl, ModuleTable::VoiceControl};
// The slot a list's first module takes when it names none; "output": the slot the name means.
const int kFirstSlots[4] = {0, 0, 0, kFirstVoiceControlSlot};
const int kOutputSlots[4] = {32, 29, -1, -1};

// The settings as the readable form names them, with the values a track gets without them.
const char* const kSettingNames[kSettingsCount] = {"mode", "glideTime", "glideShape", "retriggerVelocity",
                                                   "velocityGain"};
const float kSettingDefaults[kSettingsCount] = {0.0f, 0.0f, 0.5f, 128.0f, 1.0f};
const char* const kModeNames[2] = {"poly", "mono"};
// The silence threshold a readable song gets without one.
constexpr float kDefaultSilenceThreshold = 5e-05f;
// Rows of an order position that names none.
constexpr int kDefaultPositionRows = 64;
// Names the readable form keeps for settings and controller changes: no module id may take them.
const char* const kReservedIds[] = {"settings", "controllerA", "controllerB"};

struct Module {
    int list = 0;
    int patchKind = 0; // as in addresses: 0 voice audio, 1 instrument audio, 2 control
    int slot = 0;
    const ModuleKindInfo* info = nullptr;
    const json* entry = nullptr;
    std::string id;
};

struct Track {
    std::string name;
    std::vector<Module> modules; // in list order, then slot order
    std::array<float, kSettingsCount> settings{};
    std::vector<int> order; // pattern number at each position

    const Module* at(int patchKind, int slot) const {
        for (const Module& module : modules) {
            if (module.patchKind == patchKind && module.slot == slot) {
                return &module;
            }
        }
        return nullptr;
    }
    const Module* withId(std::string_view id) const {
        for (const Module& module : modules) {
            if (module.id == id) {
                return &module;
            }
        }
        return nullptr;
    }
};

// The index of the first name in names equal to name, or -1. A name stands for a value only where
// it is the first of its spelling: a compiler looking it up finds that one.
template <typename Names> int firstIndexOf(const Names& names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != nullptr && name == names[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The name of entry index in names when it is one that leads back to it; empty otherwise.
std::string nameLeadingBack(std::span<const char* const> names, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= names.size() || names[index] == nullptr ||
        *names[index] == '\0' || firstIndexOf(names, names[index]) != index) {
        return {};
    }
    return names[index];
}

const ParameterSpec* parameterNamed(const ModuleKindInfo& info, std::string_view name) {
    for (const ParameterSpec& spec : info.parameters) {
        if (name == spec.name) {
            return &spec;
        }
    }
    return nullptr;
}

const RouteTargetSpec* routeTargetNamed(const ModuleKindInfo& info, std::string_view name) {
    for (const RouteTargetSpec& target : info.routeTargets) {
        if (name == target.name) {
            return &target;
        }
    }
    return nullptr;
}

// A kind key as a module id: letters, digits and '_', not starting with a digit.
std::string idBase(const char* key) {
    std::string base;
    for (const char* c = key; *c != '\0'; ++c) {
        const bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || *c == '_';
        const bool digit = *c >= '0' && *c <= '9';
        base += letter || digit ? *c : '_';
    }
    if (base.empty() || (base[0] >= '0' && base[0] <= '9')) {
        base.insert(0, "m");
    }
    return base;
}

std::string listPlace(int track, int list) {
    return "track " + std::to_string(track) + ", " + kListFields[list];
}

void readModules(const json& trackEntry, int t, Track& track) {
    static const char* const numericFields[3] = {"voiceAudio", "instrumentAudio", "control"};
    for (int patchKind = 0; patchKind < 3; ++patchKind) {
        const auto list = trackEntry.find(numericFields[patchKind]);
        if (list == trackEntry.end()) {
            continue;
        }
        for (const json& entry : *list) {
            Module module;
            module.patchKind = patchKind;
            module.slot = static_cast<int>(entry.at("slot").get<double>());
            module.list = patchKind < 2                          ? patchKind
                          : module.slot < kFirstVoiceControlSlot ? kInstrumentControlList
                                                                 : kVoiceControlList;
            module.entry = &entry;
            const int type = static_cast<int>(entry.at("type").get<double>());
            const ModuleTable table = kListTables[module.list];
            module.info = findModuleKind(table, type);
            if (module.info == nullptr) {
                fail(listPlace(t, module.list), " slot ", module.slot, ": type ", type,
                     " is not a kind of the ", moduleTableName(table));
            }
            // The readable form names kinds: the name must lead back to this code.
            const std::string_view key = module.info->key;
            int codeOfKey = -1;
            const auto kinds = moduleKinds(table);
            for (std::size_t code = 0; code < kinds.size() && codeOfKey < 0; ++code) {
                if (kinds[code].make != nullptr && kinds[code].info != nullptr &&
                    key == kinds[code].info->key) {
                    codeOfKey = static_cast<int>(code);
                }
            }
            if (key.empty() || codeOfKey != type) {
                fail(listPlace(t, module.list), " slot ", module.slot, ": kind ", type, " of the ",
                     moduleTableName(table), " has no name of its own for the readable form");
            }
            track.modules.push_back(module);
        }
    }
    std::stable_sort(track.modules.begin(), track.modules.end(),
                     [](const Module& a, const Module& b) { return a.list < b.list; });
    std::set<std::string> taken(std::begin(kReservedIds), std::end(kReservedIds));
    for (Module& module : track.modules) {
        std::string base = idBase(module.info->key);
        // A kind named as a reserved word ("controllerA") gets an id that is no such word.
        if (std::find(std::begin(kReservedIds), std::end(kReservedIds), base) != std::end(kReservedIds)) {
            base += "Module";
        }
        // "filter2" after "filter"; "gain4_2" after "gain4".
        const std::string numbered = base.back() >= '0' && base.back() <= '9' ? base + "_" : base;
        std::string id = base;
        for (int number = 2; taken.count(id) != 0; ++number) {
            id = numbered + std::to_string(number);
        }
        taken.insert(id);
        module.id = id;
    }
}

// A parameter value: its choice name where the value is exactly that choice, else the number.
ordered_json parameterValue(const ParameterSpec& spec, float value) {
    const float whole = std::floor(value);
    if (!spec.choices.empty() && whole == value && value >= 0.0f &&
        value < static_cast<float>(spec.choices.size())) {
        const std::string name = nameLeadingBack(spec.choices, static_cast<int>(value));
        if (!name.empty()) {
            return name;
        }
    }
    return shortestFloat(value);
}

// An input or output of a kind: by its declared name where it is not the first (which a connection
// has without saying) or where naming it makes a list of connections clearer (clear), else by
// number where it is not the first; null where it is best left out.
ordered_json portValue(int port, std::span<const char* const> names, bool clear) {
    const std::string name = nameLeadingBack(names, port);
    if (!name.empty() && (port != 0 || clear)) {
        return name;
    }
    return port != 0 ? ordered_json(port) : ordered_json();
}

// The name of a kind's route target index when it is one that leads back to it; empty otherwise.
std::string routeTargetName(const ModuleKindInfo& info, int index) {
    for (const RouteTargetSpec& spec : info.routeTargets) {
        if (spec.index == index && spec.name != nullptr && *spec.name != '\0' &&
            routeTargetNamed(info, spec.name) == &spec) {
            return spec.name;
        }
    }
    return {};
}

ordered_json writeModule(const Track& track, const Module& module, int expectedSlot) {
    const ModuleKindInfo& info = *module.info;
    const json& entry = *module.entry;
    ordered_json out = ordered_json::object();
    out["id"] = module.id;
    out["kind"] = info.key;
    if (module.slot != expectedSlot) {
        if (module.slot == kOutputSlots[module.list]) {
            out["slot"] = "output";
        } else {
            out["slot"] = module.slot;
        }
    }

    // The readable form compiles every parameter of the kind; a value the numeric list leaves out is
    // one the module never receives, which it treats as 0, so it is written as 0.
    const auto givenList = entry.find("parameters");
    const std::size_t given = givenList != entry.end() ? givenList->size() : 0;
    ordered_json parameters = ordered_json::object();
    for (int index = 1; index <= info.indexCount(); ++index) {
        const ParameterSpec* spec = info.parameter(index);
        if (spec == nullptr) {
            continue;
        }
        const std::size_t at = static_cast<std::size_t>(index - 1);
        const float value = at < given ? storedFloat((*givenList)[at]) : 0.0f;
        if (spec->hasDefault && sameBits(value, spec->defaultValue)) {
            continue;
        }
        parameters[spec->name] = parameterValue(*spec, value);
    }
    if (!parameters.empty()) {
        out["parameters"] = std::move(parameters);
    }

    const auto connectionList = entry.find("connections");
    ordered_json connections = ordered_json::array();
    if (connectionList != entry.end()) {
        for (const json& connection : *connectionList) {
            const int input = static_cast<int>(connection.at("input").get<double>());
            const int from = static_cast<int>(connection.at("from").get<double>());
            const auto outputField = connection.find("output");
            const int output =
                outputField != connection.end() ? static_cast<int>(outputField->get<double>()) : 0;
            const Module* source = track.at(module.patchKind, from);
            ordered_json written = ordered_json::object();
            written["from"] = source->id;
            // Inputs are named when several connections lead into a kind of several inputs, outputs
            // whenever the source has several.
            ordered_json inputValue =
                portValue(input, info.inputNames, info.inputCount > 1 && connectionList->size() > 1);
            if (!inputValue.is_null()) {
                written["input"] = std::move(inputValue);
            }
            ordered_json outputValue =
                portValue(output, source->info->outputNames, source->info->outputCount > 1);
            if (!outputValue.is_null()) {
                written["output"] = std::move(outputValue);
            }
            connections.push_back(std::move(written));
        }
    }
    if (connections.size() == 1 && connections[0].size() == 1) {
        out["from"] = connections[0]["from"];
    } else if (!connections.empty()) {
        out["connections"] = std::move(connections);
    }

    const auto routeList = entry.find("routes");
    if (routeList != entry.end() && !routeList->empty()) {
        ordered_json routes = ordered_json::array();
        for (const json& route : *routeList) {
            const auto target = static_cast<std::int32_t>(route.at("target").get<double>());
            ordered_json written = ordered_json::object();
            // kind x 1000000 + slot x 1000 + route index; the song check has made sure it is there.
            const Module* moved = track.at(target / 1000000, target % 1000000 / 1000);
            const std::string targetName =
                moved != nullptr ? routeTargetName(*moved->info, target % 1000) : "";
            if (!targetName.empty()) {
                written["to"] = moved->id + "." + targetName;
            } else {
                written["target"] = target;
            }
            written["amount"] = shortestFloat(storedFloat(route.at("amount")));
            routes.push_back(std::move(written));
        }
        out["routes"] = std::move(routes);
    }
    return out;
}

ordered_json writeSettings(const Track& track) {
    ordered_json settings = ordered_json::object();
    for (int i = 0; i < kSettingsCount; ++i) {
        const float value = track.settings[static_cast<std::size_t>(i)];
        if (sameBits(value, kSettingDefaults[i])) {
            continue;
        }
        if (i == 0 && (value == 0.0f || value == 1.0f)) {
            settings[kSettingNames[i]] = kModeNames[static_cast<int>(value)];
        } else {
            settings[kSettingNames[i]] = shortestFloat(value);
        }
    }
    return settings;
}

ordered_json writeTrack(const Track& track) {
    ordered_json out = ordered_json::object();
    out["name"] = track.name;
    ordered_json settings = writeSettings(track);
    if (!settings.empty()) {
        out["settings"] = std::move(settings);
    }
    for (int list = 0; list < 4; ++list) {
        ordered_json modules = ordered_json::array();
        int expectedSlot = kFirstSlots[list];
        for (const Module& module : track.modules) {
            if (module.list != list) {
                continue;
            }
            // The compiler places a voice input at slot 0 and any other module after the one before.
            const int automatic = std::string_view(module.info->key) == "voiceInput" ? 0 : expectedSlot;
            modules.push_back(writeModule(track, module, automatic));
            expectedSlot = module.slot + 1;
        }
        if (!modules.empty()) {
            out[kListFields[list]] = std::move(modules);
        }
    }
    return out;
}

// A track the readable form can leave out: one the compiler makes of a missing track, which builds
// nothing, keeps the default settings and plays the silence pattern throughout.
bool likeMissingTrack(const Track& track, int silence) {
    if (!track.modules.empty() || silence < 0) {
        return false;
    }
    for (int i = 0; i < kSettingsCount; ++i) {
        if (!sameBits(track.settings[static_cast<std::size_t>(i)], kSettingDefaults[i])) {
            return false;
        }
    }
    return std::all_of(track.order.begin(), track.order.end(),
                       [&](int pattern) { return pattern == silence; });
}

std::string noteName(int key) {
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    // Octaves as in "A4" = 69: C4 is key 60, C-1 key 0.
    return names[key % 12] + std::to_string(key / 12 - 1);
}

// The name a parameter change's address has on a track ("id.parameter", "settings.glideTime",
// "controllerA"), or empty when no name says exactly that address.
std::string changeName(const Track& track, std::int32_t address) {
    if (address < 0) {
        return {};
    }
    const int kind = address / 1000000;
    const int rest = address % 1000000;
    const int slot = rest / 1000;
    const int index = rest % 1000 / 10;
    if (rest % 10 != 0) {
        return {};
    }
    if (kind == kControllers) {
        return rest == 10 ? "controllerA" : rest == 20 ? "controllerB" : "";
    }
    if (kind == kSettings) {
        return slot == 0 && index >= 1 && index <= kSettingsCount
                   ? std::string("settings.") + kSettingNames[index - 1]
                   : std::string();
    }
    const Module* module = kind < kSettings ? track.at(kind, slot) : nullptr;
    const ParameterSpec* spec = module != nullptr ? module->info->parameter(index) : nullptr;
    if (spec == nullptr || *spec->name == '\0' || parameterNamed(*module->info, spec->name) != spec) {
        return {};
    }
    return module->id + "." + spec->name;
}

// The address a change name has on a track, or -1 when it names nothing there.
long long changeAddress(const Track& track, const std::string& name) {
    if (name == "controllerA" || name == "controllerB") {
        return kControllers * 1000000LL + (name == "controllerA" ? 10 : 20);
    }
    const std::size_t dot = name.find('.');
    const std::string owner = name.substr(0, dot);
    const std::string parameter = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    if (owner == "settings") {
        const int index = firstIndexOf(std::span<const char* const>(kSettingNames), parameter);
        return index < 0 ? -1 : kSettings * 1000000LL + (index + 1) * 10LL;
    }
    const Module* module = track.withId(owner);
    const ParameterSpec* spec = module != nullptr ? parameterNamed(*module->info, parameter) : nullptr;
    return spec == nullptr ? -1 : module->patchKind * 1000000LL + module->slot * 1000LL + spec->index * 10LL;
}

ordered_json writeEvents(const json& events, const std::vector<const Track*>& players) {
    ordered_json out = ordered_json::array();
    long long row = 0;
    for (const json& event : events) {
        row += static_cast<long long>(event.at("delta").get<double>());
        ordered_json written = ordered_json::object();
        written["row"] = row;
        const auto address = event.find("address");
        if (address == event.end()) {
            written["note"] = noteName(static_cast<int>(event.at("key").get<double>()));
            written["velocity"] = static_cast<int>(event.at("velocity").get<double>());
            written["length"] = static_cast<int>(event.at("length").get<double>());
        } else {
            const auto number = static_cast<std::int32_t>(address->get<double>());
            // A name must mean this address on every track that plays the pattern; a pattern nobody
            // plays has no track to name its modules.
            std::string name = players.empty() ? std::string() : changeName(*players.front(), number);
            for (const Track* player : players) {
                if (!name.empty() && changeAddress(*player, name) != number) {
                    name.clear();
                }
            }
            if (!name.empty()) {
                written["set"] = name;
            } else {
                written["address"] = number;
            }
            written["value"] = shortestFloat(storedFloat(event.at("value")));
        }
        out.push_back(std::move(written));
    }
    return out;
}

void checkSong(const json& numeric) {
    if (!numeric.is_object() || !numeric.contains("orderLengths")) {
        fail("not a song of the numeric form (it has no \"orderLengths\")");
    }
    SongBuffers buffers;
    std::string error;
    if (!encodeSongJson(numeric.dump(), buffers, error)) {
        fail(error);
    }
    error = validateSong(buffers.tables());
    if (!error.empty()) {
        fail(error);
    }
}

ordered_json convert(const json& numeric) {
    checkSong(numeric);
    const json& trackList = numeric.at("tracks");
    const json& patternList = numeric.at("patterns");
    const json& lengths = numeric.at("orderLengths");

    std::vector<Track> tracks(kTrackCount);
    std::set<std::string> names;
    for (int t = 0; t < kTrackCount; ++t) {
        const json& entry = trackList[static_cast<std::size_t>(t)];
        Track& track = tracks[static_cast<std::size_t>(t)];
        readModules(entry, t, track);
        for (int i = 0; i < kSettingsCount; ++i) {
            track.settings[static_cast<std::size_t>(i)] =
                storedFloat(entry.at("settings")[static_cast<std::size_t>(i)]);
        }
        for (const json& pattern : entry.at("order")) {
            track.order.push_back(static_cast<int>(pattern.get<double>()));
        }
        const auto name = entry.find("name");
        if (name != entry.end() && name->is_string() && !name->get<std::string>().empty() &&
            names.insert(name->get<std::string>()).second) {
            track.name = name->get<std::string>();
        }
    }
    // Tracks the file does not name, or names as an earlier track, get a name of their own.
    for (int t = 0; t < kTrackCount; ++t) {
        Track& track = tracks[static_cast<std::size_t>(t)];
        for (int number = 1; track.name.empty(); ++number) {
            const std::string name =
                "track" + std::to_string(t) + (number > 1 ? "_" + std::to_string(number) : "");
            if (names.insert(name).second) {
                track.name = name;
            }
        }
    }

    // Patterns: the first empty one is what tracks play where the order does not name them.
    int silence = -1;
    std::vector<std::string> patternNames;
    int emptyCount = 0;
    for (std::size_t p = 0; p < patternList.size(); ++p) {
        if (patternList[p].empty()) {
            silence = silence < 0 ? static_cast<int>(p) : silence;
            ++emptyCount;
            patternNames.push_back(emptyCount == 1 ? std::string("silence")
                                                   : "silence" + std::to_string(emptyCount));
        } else {
            patternNames.push_back("pattern" + std::to_string(p));
        }
    }

    int writtenTracks = kTrackCount;
    while (writtenTracks > 0 &&
           likeMissingTrack(tracks[static_cast<std::size_t>(writtenTracks - 1)], silence)) {
        --writtenTracks;
    }

    ordered_json out = ordered_json::object();
    out["tempo"] = shortestFloat(storedFloat(numeric.at("tempo")));
    const float threshold = storedFloat(numeric.at("silenceThreshold"));
    if (!sameBits(threshold, kDefaultSilenceThreshold)) {
        out["silenceThreshold"] = shortestFloat(threshold);
    }
    ordered_json trackOut = ordered_json::array();
    for (int t = 0; t < writtenTracks; ++t) {
        trackOut.push_back(writeTrack(tracks[static_cast<std::size_t>(t)]));
    }
    out["tracks"] = std::move(trackOut);

    ordered_json order = ordered_json::array();
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        const int rows = static_cast<int>(lengths[s].get<double>());
        if (rows < 1) {
            fail("order position ", s, " has no rows; a readable song's positions have 1 to 65535");
        }
        ordered_json position = ordered_json::object();
        if (rows != kDefaultPositionRows) {
            position["rows"] = rows;
        }
        ordered_json play = ordered_json::object();
        for (int t = 0; t < writtenTracks; ++t) {
            const Track& track = tracks[static_cast<std::size_t>(t)];
            const int pattern = track.order[s];
            if (pattern != silence) {
                play[track.name] = patternNames[static_cast<std::size_t>(pattern)];
            }
        }
        position["play"] = std::move(play);
        order.push_back(std::move(position));
    }
    out["order"] = std::move(order);

    ordered_json patterns = ordered_json::array();
    for (std::size_t p = 0; p < patternList.size(); ++p) {
        std::vector<const Track*> players;
        for (const Track& track : tracks) {
            if (std::find(track.order.begin(), track.order.end(), static_cast<int>(p)) != track.order.end()) {
                players.push_back(&track);
            }
        }
        ordered_json pattern = ordered_json::object();
        pattern["name"] = patternNames[p];
        pattern["events"] = writeEvents(patternList[p], players);
        patterns.push_back(std::move(pattern));
    }
    out["patterns"] = std::move(patterns);
    return out;
}

// The printer.

// How far printed lines may reach before an object or list is spread over several lines.
constexpr std::size_t kLineWidth = 100;
constexpr int kIndent = 4;

void appendNumber(double value, std::string& out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0.0 && std::signbit(value)) {
        // "-0" would read back as the integer 0, losing the sign the tables keep.
        out += "-0.0";
        return;
    }
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

void appendScalar(const ordered_json& value, std::string& out) {
    if (value.is_number_float()) {
        appendNumber(value.get<double>(), out);
    } else {
        out += value.dump();
    }
}

// Containers inside: 0 for a scalar, 1 for a container of scalars, and so on.
int depthOf(const ordered_json& value) {
    int deepest = 0;
    if (value.is_structured()) {
        for (const auto& item : value) {
            deepest = std::max(deepest, depthOf(item));
        }
        return deepest + 1;
    }
    return 0;
}

void appendOneLine(const ordered_json& value, std::string& out) {
    if (!value.is_structured()) {
        appendScalar(value, out);
        return;
    }
    const bool object = value.is_object();
    out += object ? '{' : '[';
    bool first = true;
    for (auto item = value.begin(); item != value.end(); ++item) {
        out += first ? "" : ", ";
        first = false;
        if (object) {
            out += ordered_json(item.key()).dump();
            out += ": ";
        }
        appendOneLine(item.value(), out);
    }
    out += object ? '}' : ']';
}

// Lists shown one item a line whatever their size: the song's parts and a pattern's events.
bool alwaysSpread(std::string_view key) {
    return key == "tracks" || key == "patterns" || key == "order" || key == "events";
}

// column: where the value starts on its line; indent: the indent of that line.
void appendValue(const ordered_json& value, std::string_view key, bool oneLine, std::size_t column,
                 int indent, std::string& out) {
    if (!value.is_structured() || value.empty()) {
        appendOneLine(value, out);
        return;
    }
    if (!oneLine && !alwaysSpread(key) && indent > 0 && depthOf(value) <= 2) {
        std::string line;
        appendOneLine(value, line);
        // The value and the comma after it must fit the line.
        oneLine = column + line.size() + 1 <= kLineWidth;
    }
    if (oneLine) {
        appendOneLine(value, out);
        return;
    }
    const bool object = value.is_object();
    const int inner = indent + kIndent;
    out += object ? "{\n" : "[\n";
    for (auto item = value.begin(); item != value.end(); ++item) {
        out.append(static_cast<std::size_t>(inner), ' ');
        const std::size_t lineStart = out.size() - static_cast<std::size_t>(inner);
        std::string_view itemKey;
        if (object) {
            out += ordered_json(item.key()).dump();
            out += ": ";
            itemKey = item.key();
        }
        // An order position is one line: the order reads as a table.
        appendValue(item.value(), itemKey, !object && key == "order", out.size() - lineStart, inner, out);
        out += std::next(item) != value.end() ? ",\n" : "\n";
    }
    out.append(static_cast<std::size_t>(indent), ' ');
    out += object ? '}' : ']';
}

} // namespace

double shortestFloat(float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    double read = 0.0;
    std::from_chars(text, end, read);
    // The shortest text for a float reads back as that float; rounded through a double it could in
    // principle land on the other side of a halfway point, so that is checked, and the float's exact
    // value (which a double holds) taken then.
    if (!sameBits(static_cast<float>(read), value)) {
        return static_cast<double>(value);
    }
    return read;
}

bool numericToReadable(const json& numeric, ordered_json& readable, std::string& error) {
    try {
        readable = convert(numeric);
    } catch (const ConversionError& conversionError) {
        error = conversionError.message;
        return false;
    } catch (const json::exception& jsonError) {
        error = jsonError.what();
        return false;
    }
    return true;
}

std::string songText(const ordered_json& document) {
    std::string out;
    appendValue(document, "", false, 0, 0, out);
    out += '\n';
    return out;
}

bool numericToReadableText(const json& numeric, std::string& text, std::string& error) {
    ordered_json readable;
    if (!numericToReadable(numeric, readable, error)) {
        return false;
    }
    text = songText(readable);
    return true;
}

} // namespace tonegraph
