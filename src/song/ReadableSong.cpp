/*
 * Translates a readable song (named tracks, modules with ids, note names, an order written by
 * track and pattern names) into the numeric song document. Translator::run first reads tracks
 * (ids, kinds and slots of every module), then patterns, then the order. After that it writes the
 * patterns, resolving each "set" event in every track that plays it and adding a silent pattern
 * when needed. Last it writes the tracks, building each module's parameters, connections and
 * routes. Each fault throws a Fault carrying a message and a JsonPlace. readableToNumeric catches
 * it and returns false, so the first fault found ends the translation.
 */
#include "song/ReadableSong.h"

#include "engine/Event.h"
#include "engine/Instrument.h"
#include "engine/ModuleFactory.h"
#include "song/NameSuggestion.h"
#include "song/PatternEvents.h"
#include "song/SongTables.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace tonegraph {

namespace {

using nlohmann::json;
using Pointer = json::json_pointer;

// An order position without "rows" lasts this many rows.
constexpr int kDefaultRows = 64;
// This limit also covers the silent pattern that writePatterns may add, so pattern numbers stay
// within 0..255.
constexpr int kMaxPatterns = 256;
constexpr int kMaxNoteDelta = kChangeDelta - 1;       // a note's row delta is one byte
// A change's delta is stored above kChangeDelta within 16 bits, so the most it may be is 65535 -
// 256 = 65279.
constexpr int kMaxChangeDelta = 65535 - kChangeDelta; // a change's is the rest of 16 bits
constexpr int kDefaultVelocity = 100;
constexpr double kDefaultSilenceThreshold = 5e-05;
// This is the name of the pattern writePatterns adds when some track plays nothing at some order
// position and no pattern without events exists.
const char* const kSilentPatternName = "silence";
// The voice input's code in the instrument audio table: it always holds slot 0.
constexpr int kVoiceInputType = 4;

// A Fault is thrown by fail and caught only in readableToNumeric. The place lets a caller find the
// line and column of the fault in the text.
struct Fault {
    std::string message;
    JsonPlace place;
};

// All parts are streamed in order into one message, and it is thrown. For example, fail(p, "slot
// ", 3) gives "slot 3". Code after a call runs only when the check passed.
template <typename... Parts> [[noreturn]] void fail(const JsonPlace& place, const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    throw Fault{text.str(), place};
}

JsonPlace valueAt(const Pointer& pointer) {
    return {pointer, false};
}
// keyAt marks the member's key rather than its value. It is used where the name itself is the
// fault, such as an unknown field.
JsonPlace keyAt(const Pointer& pointer) {
    return {pointer, true};
}

std::string inQuotes(const std::string& name) {
    return "\"" + name + "\"";
}

// A value as the song wrote it, for messages; a long one is cut short.
std::string shown(const json& value) {
    std::string written = value.dump();
    // The cut keeps 57 characters plus "...", so no shown value is longer than 60 characters.
    return written.size() > 60 ? written.substr(0, 57) + "..." : written;
}

std::string formatNumber(double value) {
    std::ostringstream text;
    // The value is printed through float with the stream's default six significant digits, which
    // is the precision the range checks compare in.
    text << static_cast<float>(value);
    return text.str();
}

// A known field list and the check that an object holds nothing else.
void checkFields(const json& object, const Pointer& where, const std::string& place,
                 const std::vector<std::string>& known) {
    // This check runs before any member lookup, so later member() and required() calls work on
    // objects that have passed here.
    if (!object.is_object()) {
        fail(valueAt(where), place, ": must be an object");
    }
    if (const std::string* unknown = firstUnknownField(object, known)) {
        // Only the first unknown key is reported. A near known name replaces the full list of
        // fields in the message.
        const std::string suggestion = didYouMean(*unknown, known);
        fail(keyAt(where / *unknown), place, ": unknown field ", inQuotes(*unknown),
             suggestion.empty() ? " (known fields: " + joinNames(known) + ")" : suggestion);
    }
}

// A null result means the field is absent. A field that is present with a JSON null value is
// returned as that value.
const json* member(const json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

const json& required(const json& object, const char* name, const Pointer& where, const std::string& place) {
    const json* found = member(object, name);
    if (found == nullptr) {
        // The fault points at the object, because the missing field has no place of its own.
        fail(valueAt(where), place, ": missing field ", inQuotes(name));
    }
    return *found;
}

double number(const json& value, const Pointer& where, const std::string& what) {
    if (!value.is_number()) {
        fail(valueAt(where), what, " must be a number, not ", shown(value));
    }
    return value.get<double>();
}

long long wholeNumber(const json& value, long long low, long long high, const Pointer& where,
                      const std::string& what) {
    const double read = number(value, where, what);
    // The range test comes first, and || short-circuits, so the cast to long long is done only on
    // values within low..high. For example, 64 passes, 2.5 fails the second test (2 != 2.5), and
    // 1e20 fails the first.
    if (!(read >= static_cast<double>(low) && read <= static_cast<double>(high)) ||
        read != static_cast<double>(static_cast<long long>(read))) {
        fail(valueAt(where), what, " ", shown(value), " is not a whole number ", low, "..", high);
    }
    return static_cast<long long>(read);
}

const std::string& text(const json& value, const Pointer& where, const std::string& what) {
    if (!value.is_string()) {
        fail(valueAt(where), what, " must be a name in quotes, not ", shown(value));
    }
    // The returned reference points into the document, so it is valid as long as the song's JSON
    // is.
    return value.get_ref<const std::string&>();
}

const json& list(const json& value, const Pointer& where, const std::string& what) {
    if (!value.is_array()) {
        fail(valueAt(where), what, " must be a list");
    }
    return value;
}

// The four module lists of a track and where their modules go.
struct ListKind {
    const char* field;
    ModuleTable table;
    int patchKind;
    int firstSlot;
    int lastSlot;
    int outputSlot; // -1: the list has no output slot
};

// These are indexes into kLists and the values of Module::list. writeModules merges 2 and 3 into
// one "control" list.
constexpr int kVoiceAudioList = 0;
constexpr int kInstrumentAudioList = 1;
constexpr int kInstrumentControlList = 2;
constexpr int kVoiceControlList = 3;
// The entry order must match the index constants above. The two control lists share kControlPatch
// and split its slots: instrumentControl takes those below kFirstVoiceControlSlot and voiceControl
// takes those from it on, so a slot number names at most one control module.
const ListKind kLists[4] = {
    {"voiceAudio", ModuleTable::VoiceAudio, kVoiceAudioPatch, 0, kVoiceOutputSlot, kVoiceOutputSlot},
    {"instrumentAudio", ModuleTable::InstrumentAudio, kInstrumentAudioPatch, 0, kInstrumentOutputSlot,
     kInstrumentOutputSlot},
    {"instrumentControl", ModuleTable::InstrumentControl, kControlPatch, 0, kFirstVoiceControlSlot - 1, -1},
    {"voiceControl", ModuleTable::VoiceControl, kControlPatch, kFirstVoiceControlSlot, kVoiceControlSlots - 1,
     -1},
};

const std::vector<std::string> kTrackFields = {
    "name", "settings", "voiceAudio", "instrumentAudio", "instrumentControl", "voiceControl"};
const std::vector<std::string> kModuleFields = {"id",   "kind",        "slot",  "parameters",
                                                "from", "connections", "routes"};
const std::vector<std::string> kSettingNames = {"mode", "glideTime", "glideShape", "retriggerVelocity",
                                                "velocityGain"};
// The defaults follow kSettingNames in order, and mode 0 is "poly". writeTracks also fills in
// every track the song does not define from these values.
const double kSettingDefaults[kSettingsCount] = {0.0, 0.0, 0.5, 128.0, 1.0};
const std::vector<std::string> kModeNames = {"poly", "mono"};
// These names are taken by "set" before module ids are looked up, so no module may use them as an
// id.
const std::vector<std::string> kReservedIds = {"settings", "controllerA", "controllerB"};

// The kind names a table knows, for suggestions.
std::vector<std::string> kindNames(ModuleTable table) {
    std::vector<std::string> names;
    for (const ModuleKindEntry& entry : moduleKinds(table)) {
        // Only entries with a maker, info and a non-empty key count as kinds. The code of a kind
        // is its position in the table.
        if (entry.make != nullptr && entry.info != nullptr && *entry.info->key != '\0') {
            names.emplace_back(entry.info->key);
        }
    }
    return names;
}

// The code of a kind in a table, or -1.
int findKind(ModuleTable table, const std::string& key) {
    const std::span<const ModuleKindEntry> entries = moduleKinds(table);
    for (std::size_t code = 0; code < entries.size(); ++code) {
        // An empty key never matches, even if some entry's key is empty.
        if (!key.empty() && entries[code].make != nullptr && entries[code].info != nullptr &&
            key == entries[code].info->key) {
            return static_cast<int>(code);
        }
    }
    return -1;
}

std::vector<std::string> parameterNames(const ModuleKindInfo& info) {
    std::vector<std::string> names;
    for (const ParameterSpec& spec : info.parameters) {
        names.emplace_back(spec.name);
    }
    return names;
}

const ParameterSpec* findParameter(const ModuleKindInfo& info, const std::string& name) {
    for (const ParameterSpec& spec : info.parameters) {
        if (name == spec.name) {
            return &spec;
        }
    }
    return nullptr;
}

std::vector<std::string> namesOf(std::span<const char* const> names) {
    return std::vector<std::string>(names.begin(), names.end());
}

// The checks the song check makes of a parameter value, made here too so that a fault is told in
// the song's own terms and with its line.
void checkParameterValue(const ParameterSpec& spec, float value, const Pointer& where,
                         const std::string& what) {
    if (!std::isfinite(value)) {
        fail(valueAt(where), what, " is not a finite number");
    }
    // A Clamp parameter accepts any finite value, so only the other parameters are range-checked
    // here.
    if (spec.outOfRange == OutOfRange::Clamp) {
        return;
    }
    float checked = value;
    if (spec.integer) {
        // An integer parameter is truncated toward zero before the range test; for example, 3.7 is
        // tested as 3. 2147483520 is the largest float below 2^31, so the int cast never
        // overflows. Anything larger becomes NaN and fails the test below.
        checked = std::fabs(value) < 2147483520.0f ? static_cast<float>(static_cast<int>(value)) : NAN;
    }
    // The comparison is written negated so that NaN also fails it.
    if (!(checked >= spec.minimum && checked <= spec.maximum)) {
        fail(valueAt(where), what, " ", formatNumber(value), " is outside ", formatNumber(spec.minimum), "..",
             formatNumber(spec.maximum));
    }
}

// A parameter's value: a number, or for an enumeration one of its choice names.
json parameterValue(const ParameterSpec& spec, const json& value, const Pointer& where,
                    const std::string& what) {
    if (value.is_string()) {
        const std::string& name = value.get_ref<const std::string&>();
        if (spec.choices.empty()) {
            fail(valueAt(where), what, " takes a number, not ", shown(value));
        }
        for (std::size_t i = 0; i < spec.choices.size(); ++i) {
            if (name == spec.choices[i]) {
                // A choice name is written as its index. For example, the second choice becomes 1.
                return static_cast<int>(i);
            }
        }
        const std::vector<std::string> choices = namesOf(spec.choices);
        const std::string suggestion = didYouMean(name, choices);
        fail(valueAt(where), what, ": ", shown(value), " is not one of its choices",
             suggestion.empty() ? " (" + joinNames(choices) + ")" : suggestion);
    }
    // A value that is neither a string nor a number is refused here when the parameter has
    // choices, so the message can list them. Without choices, number() refuses it.
    if (!value.is_number() && !spec.choices.empty()) {
        fail(valueAt(where), what, " must be a number or one of its choices (",
             joinNames(namesOf(spec.choices)), "), not ", shown(value));
    }
    const double read = number(value, where, what);
    checkParameterValue(spec, static_cast<float>(read), where, what);
    // The value is returned as written, not as the float it was checked as, so the numeric song
    // keeps the song's own number.
    return value;
}

// Settings 1..5 as the song check takes them.
void checkSettingValue(int index, double read, const Pointer& where, const std::string& what) {
    static const char* const ranges[kSettingsCount] = {"0 (poly) or 1 (mono)", "0 or more seconds",
                                                       "above 0 and at most 1", "within integer range",
                                                       "within integer range"};
    const float value = static_cast<float>(read);
    if (!std::isfinite(value)) {
        fail(valueAt(where), what, " is not a finite number");
    }
    // Mode is tested as strictly between -1 and 2, glide time as at least 0, and glide shape as in
    // (0, 1]. The last two settings need only fit the int range.
    const bool ok = index == 0   ? (value > -1.0f && value < 2.0f)
                    : index == 1 ? value >= 0.0f
                    : index == 2 ? (value > 0.0f && value <= 1.0f)
                                 : std::fabs(value) < 2147483520.0f;
    if (!ok) {
        fail(valueAt(where), what, " ", formatNumber(read), " must be ", ranges[index]);
    }
}

json settingValue(int index, const json& value, const Pointer& where, const std::string& what) {
    // Only mode takes a name: "poly" becomes 0 and "mono" becomes 1.
    if (index == 0 && value.is_string()) {
        const std::string& name = value.get_ref<const std::string&>();
        for (std::size_t i = 0; i < kModeNames.size(); ++i) {
            if (name == kModeNames[i]) {
                return static_cast<int>(i);
            }
        }
        fail(valueAt(where), what, ": ", shown(value), " is neither \"poly\" nor \"mono\"",
             didYouMean(name, kModeNames));
    }
    checkSettingValue(index, number(value, where, what), where, what);
    return value;
}

// A note: a name such as "A4" (69), "C#4", "Db4", "C-1" (0), or a number 0..127.
int noteNumber(const json& value, const Pointer& where, const std::string& what) {
    if (!value.is_string() && !value.is_number()) {
        fail(valueAt(where), what, " must be a note name such as \"A4\" or a number 0..127, not ",
             shown(value));
    }
    if (!value.is_string()) {
        return static_cast<int>(wholeNumber(value, 0, 127, where, what));
    }
    const std::string& name = value.get_ref<const std::string&>();
    // The table is indexed by letter minus 'A'. For "C#4": C is 0, # adds 1, and octave 4 adds (4
    // + 1) × 12, giving 61; "Db4" also gives 61.
    static const int semitones[7] = {9, 11, 0, 2, 4, 5, 7}; // A B C D E F G from C
    const auto refuse = [&] {
        fail(valueAt(where), what, " ", shown(value),
             " is not a note: a letter A..G, then # or b, then the octave (C4 is middle C, 60; A4 is 69)");
    };
    std::size_t at = 0;
    if (name.empty()) {
        refuse();
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (letter < 'A' || letter > 'G') {
        refuse();
    }
    int key = semitones[letter - 'A'];
    ++at;
    // Only a lowercase b means flat. The letter is uppercased but the accidental is not, so "DB4"
    // is refused.
    if (at < name.size() && (name[at] == '#' || name[at] == 'b')) {
        key += name[at] == '#' ? 1 : -1;
        ++at;
    }
    const std::string octaveText = name.substr(at);
    const bool negative = !octaveText.empty() && octaveText[0] == '-';
    // The octave is one digit with an optional minus sign. An octave below -1 passes this test but
    // makes the key negative, which fails below. "G#9" gives 128 and is refused.
    if (octaveText.size() != (negative ? 2u : 1u) ||
        !std::isdigit(static_cast<unsigned char>(octaveText.back()))) {
        refuse();
    }
    const int octave = (octaveText.back() - '0') * (negative ? -1 : 1);
    key += (octave + 1) * 12;
    if (key < 0 || key > 127) {
        fail(valueAt(where), what, " ", shown(value), " is note ", key, ", outside 0..127 (C-1..G9)");
    }
    return key;
}

// A Module is what the first pass learns of a module: its written entry (a pointer into the song's
// JSON), its list and position, its id, slot, kind code and kind info, and where to report faults.
struct Module {
    const json* entry = nullptr;
    int list = 0;
    std::size_t index = 0; // in its list
    std::string id;
    int slot = 0;
    int type = 0;
    const ModuleKindInfo* info = nullptr;
    Pointer where;
    std::string place;
};

// byId maps each id to the module's index in modules. Ids are unique across all four lists of a
// track. numeric is the track's output object, filled in twice: by readTrack and then by
// writeModules.
struct Track {
    std::string name;
    Pointer where;
    std::vector<Module> modules; // the four lists one after another
    std::map<std::string, std::size_t> byId;
    json numeric;
};

// index keeps the event's written position, so that after sorting by row, messages and pointers
// still name the written event.
struct EventLine {
    std::size_t index = 0; // its place in the written list
    long long row = 0;
    bool change = false;
    int key = 0;
    int velocity = 0;
    long long length = 0;
    std::int32_t address = 0;     // an "address" event's
    const json* source = nullptr; // the written event
    bool set = false;             // a "set" event: resolved per track that plays the pattern
};

struct Pattern {
    std::string name;
    Pointer where;
    std::vector<EventLine> events;
    bool hasSet = false;
};

// The translator holds a reference to the song's JSON, and modules and events keep pointers into
// it, so the document must outlive run. run returns numeric by moving it out.
class Translator {
public:
    explicit Translator(const json& root) : root(root) {}

    json run() {
        // tempo is required. silenceThreshold falls back to its default. Any other top-level field
        // is refused.
        checkFields(root, Pointer(), "song", {"tempo", "silenceThreshold", "tracks", "patterns", "order"});
        numeric["tempo"] = number(required(root, "tempo", Pointer(), "song"), Pointer("/tempo"), "tempo");
        const json* threshold = member(root, "silenceThreshold");
        numeric["silenceThreshold"] =
            threshold != nullptr ? number(*threshold, Pointer("/silenceThreshold"), "silenceThreshold")
                                 : kDefaultSilenceThreshold;
        // The order of these steps matters. readOrder looks tracks and patterns up by name.
        // writePatterns needs plays to know which tracks resolve a "set" and where silence is
        // needed. writeTracks writes plays after silence has been filled in.
        readTracks();
        readPatterns();
        readOrder();
        writePatterns();
        writeTracks();
        return std::move(numeric);
    }

private:
    // --- tracks ---

    void readTracks() {
        const json* given = member(root, "tracks");
        if (given == nullptr) {
            // A song without tracks is accepted. All kTrackCount tracks are then written with
            // default settings and silence.
            return;
        }
        const Pointer where("/tracks");
        list(*given, where, "tracks");
        // Fewer tracks than kTrackCount are fine; the rest are filled in by writeTracks.
        if (given->size() > kTrackCount) {
            fail(valueAt(where), "tracks: ", given->size(), " tracks; the song has ", kTrackCount);
        }
        for (std::size_t t = 0; t < given->size(); ++t) {
            readTrack((*given)[t], where / t, t);
        }
    }

    void readTrack(const json& given, const Pointer& where, std::size_t number) {
        Track track;
        track.where = where;
        const std::string numbered = "track " + std::to_string(number);
        const json* givenName = member(given, "name");
        // The label uses the name when it is a non-empty string, so that even a fault about an
        // unknown field names the track. Otherwise it uses the track's number.
        checkFields(given, where,
                    givenName != nullptr && givenName->is_string() &&
                            !givenName->get_ref<const std::string&>().empty()
                        ? "track " + inQuotes(givenName->get<std::string>())
                        : numbered,
                    kTrackFields);
        const std::string& name =
            text(required(given, "name", where, numbered), where / "name", numbered + ": name");
        if (name.empty()) {
            fail(valueAt(where / "name"), "track ", number, ": name must not be empty");
        }
        // Names must be unique, because "play" in the order finds tracks by name.
        for (const Track& other : tracks) {
            if (other.name == name) {
                fail(valueAt(where / "name"), "track ", number, ": the name ", inQuotes(name),
                     " is taken by an earlier track");
            }
        }
        track.name = name;
        const std::string place = "track " + inQuotes(name);
        track.numeric = {{"name", name}, {"settings", readSettings(given, where, place)}};
        for (int l = 0; l < 4; ++l) {
            readModules(given, track, l);
        }
        tracks.push_back(std::move(track));
    }

    json readSettings(const json& given, const Pointer& trackWhere, const std::string& place) {
        json values = json::array();
        const json* settings = member(given, "settings");
        const Pointer where = trackWhere / "settings";
        if (settings != nullptr) {
            // "settings" is optional. When present it must be an object holding only known setting
            // names. Any setting left out takes its default.
            checkFields(*settings, where, place + ", settings", kSettingNames);
        }
        for (int i = 0; i < kSettingsCount; ++i) {
            const std::string& name = kSettingNames[static_cast<std::size_t>(i)];
            const json* value = settings != nullptr ? member(*settings, name.c_str()) : nullptr;
            values.push_back(value != nullptr
                                 ? settingValue(i, *value, where / name, place + ", settings: " + name)
                                 : json(kSettingDefaults[i]));
        }
        return values;
    }

    std::string modulePlace(const Track& track, int l, std::size_t index, const std::string& id,
                            const std::string& kind) const {
        // The id is preferred. Without one the label uses the index and kind, as in 'track "lead",
        // voiceAudio module 2 (kind)'.
        std::ostringstream place;
        place << "track " << inQuotes(track.name) << ", " << kLists[l].field << " module ";
        if (!id.empty()) {
            place << inQuotes(id);
        } else {
            place << index;
            if (!kind.empty()) {
                place << " (" << kind << ")";
            }
        }
        return place.str();
    }

    // First pass over a list: ids, kinds and slots, so that connections and routes may name any
    // module of the track.
    void readModules(const json& given, Track& track, int l) {
        const ListKind& kind = kLists[l];
        const json* modules = member(given, kind.field);
        if (modules == nullptr) {
            return;
        }
        const Pointer listWhere = track.where / kind.field;
        list(*modules, listWhere, "track " + inQuotes(track.name) + ", " + kind.field);
        // previousSlot starts one below the first slot, so a first module without "slot" takes
        // firstSlot.
        int previousSlot = kind.firstSlot - 1;
        for (std::size_t m = 0; m < modules->size(); ++m) {
            const json& entry = (*modules)[m];
            Module module;
            module.entry = &entry;
            module.list = l;
            module.index = m;
            module.where = listWhere / m;
            const json* givenId = member(entry, "id");
            const json* givenKind = member(entry, "kind");
            // The label is built from the raw id and kind before either is checked. It is rebuilt
            // once each has passed, so every message names the module as well as is known at that
            // point.
            module.place = modulePlace(
                track, l, m, givenId != nullptr && givenId->is_string() ? givenId->get<std::string>() : "",
                givenKind != nullptr && givenKind->is_string() ? givenKind->get<std::string>() : "");
            checkFields(entry, module.where, module.place, kModuleFields);
            if (const json* id = member(entry, "id")) {
                // readId also refuses an id already held by any module of the track, including
                // modules from the lists read before this one.
                module.id = readId(*id, track, module);
                module.place = modulePlace(track, l, m, module.id, "");
            }
            const std::string& key = text(required(entry, "kind", module.where, module.place),
                                          module.where / "kind", module.place + ": kind");
            module.type = findKind(kind.table, key);
            if (module.type < 0) {
                unknownKind(key, l, module);
            }
            module.info = findModuleKind(kind.table, module.type);
            module.place = modulePlace(track, l, m, module.id, key);
            // Slots must rise through the list, so each slot is checked against the one before it.
            module.slot = readSlot(entry, module, previousSlot, modules->size());
            previousSlot = module.slot;
            if (!module.id.empty()) {
                // The index is taken before push_back, so it equals the module's position in
                // modules.
                track.byId[module.id] = track.modules.size();
            }
            track.modules.push_back(std::move(module));
        }
    }

    std::string readId(const json& value, const Track& track, const Module& module) {
        const Pointer where = module.where / "id";
        const std::string& id = text(value, where, module.place + ": id");
        // An id must be non-empty, must not start with a digit, and may hold only letters, digits
        // and _. For example, "osc_1" passes, while "1osc" and "osc.1" fail. "to" and "set" split
        // their names on the dot.
        bool valid = !id.empty() && !std::isdigit(static_cast<unsigned char>(id[0]));
        for (char c : id) {
            valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
        }
        if (!valid) {
            fail(valueAt(where), module.place, ": id ", inQuotes(id),
                 " must be letters, digits and _ (not a digit first)");
        }
        // resolveSet tests "controllerA", "controllerB" and "settings." before it looks up module
        // ids, so a module with one of these ids could never be named.
        if (std::find(kReservedIds.begin(), kReservedIds.end(), id) != kReservedIds.end()) {
            fail(valueAt(where), module.place, ": id ", inQuotes(id), " is reserved (",
                 joinNames(kReservedIds), " name other things in \"set\")");
        }
        if (const auto other = track.byId.find(id); other != track.byId.end()) {
            const Module& first = track.modules[other->second];
            fail(valueAt(where), module.place, ": id ", inQuotes(id), " is taken by ",
                 kLists[first.list].field, " module ", first.index, " of the track");
        }
        return id;
    }

    [[noreturn]] void unknownKind(const std::string& key, int l, const Module& module) {
        const Pointer where = module.where / "kind";
        std::string homes;
        for (int other = 0; other < 4; ++other) {
            // Before suggesting a spelling, the other lists are searched, so a kind placed in the
            // wrong list is told where it belongs.
            if (other != l && findKind(kLists[other].table, key) >= 0) {
                homes += (homes.empty() ? "" : " or ") + std::string(kLists[other].field);
            }
        }
        if (!homes.empty()) {
            fail(valueAt(where), module.place, ": kind ", inQuotes(key), " belongs in ", homes, ", not in ",
                 kLists[l].field);
        }
        const std::vector<std::string> known = kindNames(kLists[l].table);
        const std::string suggestion = didYouMean(key, known);
        fail(valueAt(where), module.place, ": unknown kind ", inQuotes(key),
             suggestion.empty() ? " (" + std::string(kLists[l].field) + " takes: " + joinNames(known) + ")"
                                : suggestion);
    }

    int readSlot(const json& entry, const Module& module, int previousSlot, std::size_t listSize) {
        const ListKind& kind = kLists[module.list];
        const json* given = member(entry, "slot");
        const Pointer where = module.where / "slot";
        const bool voiceInput = module.list == kInstrumentAudioList && module.type == kVoiceInputType;
        // Without "slot", a module takes the slot after the one before it. The voice input takes
        // 0.
        int slot = previousSlot + 1;
        if (given != nullptr && given->is_string()) {
            // "output" is accepted only in lists that have an output slot, and only for the list's
            // last module. This keeps slots rising.
            if (kind.outputSlot < 0 || given->get_ref<const std::string&>() != "output") {
                fail(valueAt(where), module.place, ": slot ", shown(*given), " is not a slot",
                     kind.outputSlot < 0 ? " (a number; only the audio lists have an \"output\")"
                                         : " (a number or \"output\")");
            }
            if (module.index + 1 != listSize) {
                fail(valueAt(where), module.place, ": the \"output\" module must be the last of ",
                     kind.field);
            }
            slot = kind.outputSlot;
        } else if (given != nullptr) {
            slot = static_cast<int>(
                wholeNumber(*given, kind.firstSlot, kind.lastSlot, where, module.place + ": slot"));
        } else if (voiceInput) {
            slot = 0;
        }
        // For an instrumentAudio list of [voice input, module without slot, module with "slot":
        // "output"], the slots are 0, 1 and kInstrumentOutputSlot. A voice input written second
        // would get 0 after 0 and fail at the next check with its own message.
        if (voiceInput && slot != 0) {
            fail(valueAt(given != nullptr ? where : module.where), module.place,
                 ": the voice input always takes slot 0");
        }
        if (slot <= previousSlot) {
            if (voiceInput) {
                fail(valueAt(module.where), module.place,
                     ": the voice input takes slot 0, so it comes first in instrumentAudio");
            }
            fail(valueAt(given != nullptr ? where : module.where), module.place, ": slot ", slot,
                 " after slot ", previousSlot, "; slots must increase through the list");
        }
        // This check catches a module without "slot" that follows one at lastSlot.
        if (slot > kind.lastSlot) {
            fail(valueAt(module.where), module.place, ": no slot left (", kind.field, " has slots ",
                 kind.firstSlot, "..", kind.lastSlot, ")");
        }
        // Slot 0 of instrumentAudio belongs to the voice input. Any other kind there is refused,
        // and the message names the input kind's key.
        if (module.list == kInstrumentAudioList && slot == 0 && !voiceInput) {
            const ModuleKindInfo* input = findModuleKind(ModuleTable::InstrumentAudio, kVoiceInputType);
            fail(valueAt(given != nullptr ? where : module.where), module.place,
                 ": slot 0 of instrumentAudio holds the voice input; begin the list with {\"kind\": \"",
                 input != nullptr ? input->key : "", "\"}");
        }
        return slot;
    }

    // Second pass: each module's build entry.
    void writeModules(Track& track) {
        // std::min folds both control lists into lists[2]. Since instrumentControl modules come
        // first and take the lower slots, the control list stays ordered by slot.
        json lists[3] = {json::array(), json::array(), json::array()};
        for (const Module& module : track.modules) {
            const json& entry = *module.entry;
            // "parameters", "connections" and "routes" are added only when they are non-empty.
            json written = {{"slot", module.slot}, {"type", module.type}};
            json parameters = writeParameters(entry, module);
            if (!parameters.empty()) {
                written["parameters"] = std::move(parameters);
            }
            json connections = writeConnections(entry, track, module);
            if (!connections.empty()) {
                written["connections"] = std::move(connections);
            }
            json routes = writeRoutes(entry, track, module);
            if (!routes.empty()) {
                written["routes"] = std::move(routes);
            }
            lists[std::min(module.list, 2)].push_back(std::move(written));
        }
        const char* const fields[3] = {"voiceAudio", "instrumentAudio", "control"};
        for (int k = 0; k < 3; ++k) {
            if (!lists[k].empty()) {
                // A list with no modules is left out of the track.
                track.numeric[fields[k]] = std::move(lists[k]);
            }
        }
    }

    json writeParameters(const json& entry, const Module& module) {
        const ModuleKindInfo& info = *module.info;
        const json* given = member(entry, "parameters");
        const Pointer where = module.where / "parameters";
        const std::vector<std::string> names = parameterNames(info);
        if (given != nullptr) {
            if (!given->is_object()) {
                fail(valueAt(where), module.place, ": parameters must be an object of names and values");
            }
            // Every given name is checked before defaults are filled in, so a misspelt parameter
            // is reported as unknown rather than as missing.
            for (auto item = given->begin(); item != given->end(); ++item) {
                if (findParameter(info, item.key()) == nullptr) {
                    const std::string suggestion = didYouMean(item.key(), names);
                    fail(keyAt(where / item.key()), module.place, ": kind ", inQuotes(info.key),
                         " has no parameter ", inQuotes(item.key()),
                         !suggestion.empty() ? suggestion
                         : names.empty()     ? " (it has no parameters)"
                                             : " (it has: " + joinNames(names) + ")");
                }
            }
        }
        json values = json::array();
        std::vector<float> checked;
        std::vector<std::string> missing;
        // Values are written by index, from 1 up to indexCount. Array position i - 1 holds
        // parameter i, and an undeclared index in that range is a fault.
        for (int index = 1; index <= info.indexCount(); ++index) {
            const ParameterSpec* spec = info.parameter(index);
            if (spec == nullptr) {
                fail(valueAt(module.where), module.place, ": kind ", inQuotes(info.key),
                     " declares no parameter ", index, " below its highest");
            }
            const json* value = given != nullptr ? member(*given, spec->name) : nullptr;
            if (value != nullptr) {
                values.push_back(parameterValue(*spec, *value, where / spec->name,
                                                module.place + ": parameter " + inQuotes(spec->name)));
            } else if (spec->hasDefault) {
                values.push_back(static_cast<double>(spec->defaultValue));
            } else {
                missing.emplace_back(spec->name);
                // A placeholder 0 keeps the loop going, so that every missing parameter is named
                // in one message.
                values.push_back(0);
            }
            // A choice name was turned into its index by parameterValue, so get<double> reads a
            // number here in every case.
            checked.push_back(static_cast<float>(values.back().get<double>()));
        }
        if (!missing.empty()) {
            std::vector<std::string> requiredNames;
            for (const ParameterSpec& spec : info.parameters) {
                if (!spec.hasDefault) {
                    requiredNames.emplace_back(spec.name);
                }
            }
            std::vector<std::string> quotedMissing;
            for (const std::string& name : missing) {
                quotedMissing.push_back(inQuotes(name));
            }
            fail(valueAt(given != nullptr ? where : module.where), module.place, ": missing parameter",
                 missing.size() > 1 ? "s " : " ", joinNames(quotedMissing), " (kind ", inQuotes(info.key),
                 " must be given: ", joinNames(requiredNames), ")");
        }
        // The kind's own check runs over all values only after each has passed its own range.
        if (info.checkValues != nullptr) {
            std::string why;
            if (!info.checkValues(checked, &why)) {
                fail(valueAt(given != nullptr ? where : module.where), module.place, ": ", why);
            }
        }
        return values;
    }

    // The module a connection takes from: by id, or by slot in the same patch (a voice control
    // module also from the instrument control patch).
    const Module& source(const json& from, const Track& track, const Module& module, const Pointer& where,
                         const std::string& place) {
        const bool voiceControl = module.list == kVoiceControlList;
        // A module takes from its own list. A voice control module may also take from
        // instrumentControl.
        const auto takesFrom = [&](int l) {
            return l == module.list || (voiceControl && l == kInstrumentControlList);
        };
        if (from.is_string()) {
            const Module& found = moduleById(track, from.get_ref<const std::string&>(), where, place);
            if (!takesFrom(found.list)) {
                fail(valueAt(where), place, ": ", inQuotes(found.id), " is in ", kLists[found.list].field,
                     "; a ", kLists[module.list].field, " module takes from ", kLists[module.list].field,
                     voiceControl ? " and instrumentControl" : "", " modules only");
            }
            // Only earlier slots may be sources. instrumentControl slots all lie below
            // voiceControl ones, so that case always passes.
            if (found.slot >= module.slot) {
                fail(valueAt(where), place, ": ", inQuotes(found.id), " (slot ", found.slot,
                     ") comes after this module (slot ", module.slot, "); a module takes from earlier ones");
            }
            return found;
        }
        const int slot = static_cast<int>(wholeNumber(from, 0, 255, where, place + ": from"));
        for (const Module& candidate : track.modules) {
            // Within one list slots are unique, and the two control lists never share a slot, so
            // at most one module matches.
            if (takesFrom(candidate.list) && candidate.slot == slot && candidate.slot < module.slot) {
                return candidate;
            }
        }
        fail(valueAt(where), place, ": from slot ", slot, ": no earlier module of ",
             kLists[module.list].field, voiceControl ? " or instrumentControl" : "", " is in that slot");
    }

    const Module& moduleById(const Track& track, const std::string& id, const Pointer& where,
                             const std::string& place) {
        const auto found = track.byId.find(id);
        if (found == track.byId.end()) {
            std::vector<std::string> ids;
            // byId is a std::map, so the ids listed in the message come out sorted.
            for (const auto& [known, index] : track.byId) {
                ids.push_back(known);
            }
            const std::string suggestion = didYouMean(id, ids);
            fail(valueAt(where), place, ": track ", inQuotes(track.name), " has no module ", inQuotes(id),
                 !suggestion.empty() ? suggestion
                 : ids.empty()       ? " (none of its modules has an id)"
                                     : " (its ids: " + joinNames(ids) + ")");
        }
        return track.modules[found->second];
    }

    // An input or output: a number, or a name the kind declares.
    int port(const json& value, int count, std::span<const char* const> names, const ModuleKindInfo& info,
             const char* what, const Pointer& where, const std::string& place) {
        // A name becomes its position in the kind's names. A number must be below the kind's
        // count; for example, output 2 of a kind with 2 outputs is refused.
        if (value.is_string()) {
            const std::string& name = value.get_ref<const std::string&>();
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (name == names[i]) {
                    return static_cast<int>(i);
                }
            }
            const std::vector<std::string> known = namesOf(names);
            const std::string suggestion = didYouMean(name, known);
            fail(valueAt(where), place, ": kind ", inQuotes(info.key), " has no ", what, " ", inQuotes(name),
                 !suggestion.empty() ? suggestion
                 : known.empty()     ? " (its " + std::string(what) + "s have no names: use numbers)"
                                     : " (it has: " + joinNames(known) + ")");
        }
        const int number = static_cast<int>(wholeNumber(value, 0, 255, where, place + ": " + what));
        if (number >= count) {
            fail(valueAt(where), place, ": ", what, " ", number, ": kind ", inQuotes(info.key), " has ",
                 count, " ", what, count == 1 ? "" : "s");
        }
        return number;
    }

    json writeConnections(const json& entry, const Track& track, const Module& module) {
        json written = json::array();
        const json* from = member(entry, "from");
        const json* connections = member(entry, "connections");
        // "from" is shorthand for one connection from output 0 into input 0, so it cannot be given
        // together with "connections".
        if (from != nullptr && connections != nullptr) {
            fail(keyAt(module.where / "from"), module.place,
                 ": \"from\" is short for \"connections\": [{\"from\": ...}]; give one of them");
        }
        if (from != nullptr) {
            const Module& found = source(*from, track, module, module.where / "from", module.place);
            if (module.info->inputCount < 1) {
                fail(valueAt(module.where / "from"), module.place, ": kind ", inQuotes(module.info->key),
                     " has no inputs");
            }
            written.push_back({{"input", 0}, {"from", found.slot}, {"output", 0}});
            return written;
        }
        if (connections == nullptr) {
            return written;
        }
        const Pointer listWhere = module.where / "connections";
        list(*connections, listWhere, module.place + ": connections");
        // At most 255 connections are allowed, and the same limit applies to routes below.
        if (connections->size() > 255) {
            fail(valueAt(listWhere), module.place, ": ", connections->size(), " connections; at most 255");
        }
        for (std::size_t c = 0; c < connections->size(); ++c) {
            const json& connection = (*connections)[c];
            const Pointer where = listWhere / c;
            const std::string place = module.place + ", connection " + std::to_string(c);
            checkFields(connection, where, place, {"from", "input", "output"});
            const Module& found =
                source(required(connection, "from", where, place), track, module, where / "from", place);
            const json* input = member(connection, "input");
            const json* output = member(connection, "output");
            const int inputNumber = input != nullptr
                                        ? port(*input, module.info->inputCount, module.info->inputNames,
                                               *module.info, "input", where / "input", place)
                                        : 0;
            // A missing input defaults to 0, but only for a kind that has inputs. A given input is
            // checked against the count inside port.
            if (input == nullptr && module.info->inputCount < 1) {
                fail(valueAt(where), place, ": kind ", inQuotes(module.info->key), " has no inputs");
            }
            const int outputNumber = output != nullptr
                                         ? port(*output, found.info->outputCount, found.info->outputNames,
                                                *found.info, "output", where / "output", place)
                                         : 0;
            written.push_back({{"input", inputNumber}, {"from", found.slot}, {"output", outputNumber}});
        }
        return written;
    }

    json writeRoutes(const json& entry, const Track& track, const Module& module) {
        json written = json::array();
        const json* routes = member(entry, "routes");
        if (routes == nullptr) {
            return written;
        }
        const Pointer listWhere = module.where / "routes";
        if (module.list != kInstrumentControlList && module.list != kVoiceControlList) {
            // The fault marks the "routes" key, because having the field at all is the fault.
            fail(keyAt(listWhere), module.place, ": only control modules have routes");
        }
        list(*routes, listWhere, module.place + ": routes");
        if (routes->size() > 255) {
            fail(valueAt(listWhere), module.place, ": ", routes->size(), " routes; at most 255");
        }
        for (std::size_t r = 0; r < routes->size(); ++r) {
            const json& route = (*routes)[r];
            const Pointer where = listWhere / r;
            const std::string place = module.place + ", route " + std::to_string(r);
            checkFields(route, where, place, {"to", "target", "amount"});
            const json* to = member(route, "to");
            const json* target = member(route, "target");
            // Giving both or neither is refused.
            if ((to == nullptr) == (target == nullptr)) {
                fail(valueAt(where), place,
                     ": needs one of \"to\" (\"module.target\") and \"target\" (a number)");
            }
            json targetNumber;
            if (target != nullptr) {
                // A raw target need only fit in int32 and is written as it stands.
                targetNumber = wholeNumber(*target, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max(), where / "target",
                                           place + ": target");
            } else {
                targetNumber = routeTarget(*to, track, module, where / "to", place);
            }
            const double amount =
                number(required(route, "amount", where, place), where / "amount", place + ": amount");
            // A number that is finite as a double but too large for a float, such as 1e300, is
            // refused. The written amount is copied from the route unchanged.
            if (!std::isfinite(static_cast<float>(amount))) {
                fail(valueAt(where / "amount"), place, ": amount is not a finite number");
            }
            written.push_back({{"target", targetNumber}, {"amount", route["amount"]}});
        }
        return written;
    }

    // "moduleId.targetName" as patch kind x 1,000,000 + slot x 1000 + route index.
    int routeTarget(const json& to, const Track& track, const Module& module, const Pointer& where,
                    const std::string& place) {
        const std::string& name = text(to, where, place + ": to");
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos) {
            fail(valueAt(where), place, ": \"to\" ", inQuotes(name),
                 " must name a module and what it moves, e.g. \"filter.cutoff\"");
        }
        const Module& found = moduleById(track, name.substr(0, dot), where, place);
        const std::string targetName = name.substr(dot + 1);
        if (found.list != kVoiceAudioList && found.list != kInstrumentAudioList) {
            fail(valueAt(where), place, ": ", inQuotes(found.id), " is in ", kLists[found.list].field,
                 "; routes move modules of voiceAudio and instrumentAudio");
        }
        if (found.list == kInstrumentAudioList && module.list == kVoiceControlList) {
            fail(valueAt(where), place, ": a voiceControl module cannot move instrumentAudio modules (",
                 inQuotes(found.id), ")");
        }
        const ModuleKindInfo& info = *found.info;
        std::vector<std::string> movable;
        for (const RouteTargetSpec& spec : info.routeTargets) {
            if (targetName == spec.name) {
                // For example, a module in slot 3 whose matching route target has index 1 gives
                // patchKind × 1000000 + 3001.
                return kLists[found.list].patchKind * 1000000 + found.slot * 1000 + spec.index;
            }
            movable.emplace_back(spec.name);
        }
        // This tells a parameter that exists but cannot be moved by a route apart from a name the
        // kind does not have at all.
        if (findParameter(info, targetName) != nullptr) {
            fail(valueAt(where), place, ": ", inQuotes(targetName), " of kind ", inQuotes(info.key),
                 " cannot be moved by a route; ",
                 movable.empty() ? "it has nothing a route can move" : "it can: " + joinNames(movable));
        }
        const std::string suggestion = didYouMean(targetName, movable);
        fail(valueAt(where), place, ": kind ", inQuotes(info.key), " has no route target ",
             inQuotes(targetName),
             !suggestion.empty() ? suggestion
             : movable.empty()   ? " (it has nothing a route can move)"
                                 : " (it can: " + joinNames(movable) + ")");
    }

    // --- patterns ---

    void readPatterns() {
        const json* given = member(root, "patterns");
        if (given == nullptr) {
            return;
        }
        const Pointer where("/patterns");
        list(*given, where, "patterns");
        // At most 256 given patterns are allowed. writePatterns checks the limit again when it
        // must add a silent pattern.
        if (given->size() > kMaxPatterns) {
            fail(valueAt(where), "patterns: ", given->size(), " patterns; at most ", kMaxPatterns);
        }
        for (std::size_t p = 0; p < given->size(); ++p) {
            readPattern((*given)[p], where / p, p);
        }
    }

    void readPattern(const json& given, const Pointer& where, std::size_t number) {
        Pattern pattern;
        pattern.where = where;
        const std::string numbered = "pattern " + std::to_string(number);
        const json* givenName = member(given, "name");
        checkFields(given, where,
                    givenName != nullptr && givenName->is_string() &&
                            !givenName->get_ref<const std::string&>().empty()
                        ? "pattern " + inQuotes(givenName->get<std::string>())
                        : numbered,
                    {"name", "events"});
        pattern.name = text(required(given, "name", where, numbered), where / "name", numbered + ": name");
        if (pattern.name.empty()) {
            fail(valueAt(where / "name"), numbered, ": name must not be empty");
        }
        // Pattern names must be unique, because the order's "play" finds patterns by name.
        for (const Pattern& other : patterns) {
            if (other.name == pattern.name) {
                fail(valueAt(where / "name"), numbered, ": the name ", inQuotes(pattern.name),
                     " is taken by an earlier pattern");
            }
        }
        const std::string place = "pattern " + inQuotes(pattern.name);
        if (const json* events = member(given, "events")) {
            list(*events, where / "events", place + ": events");
            // "events" is optional. A pattern without it has no events and can serve as the silent
            // pattern.
            for (std::size_t e = 0; e < events->size(); ++e) {
                pattern.events.push_back(
                    readEvent((*events)[e], where / "events" / e, place + ", event " + std::to_string(e), e));
                pattern.hasSet = pattern.hasSet || pattern.events.back().set;
            }
        }
        patterns.push_back(std::move(pattern));
    }

    EventLine readEvent(const json& event, const Pointer& where, const std::string& place,
                        std::size_t index) {
        EventLine line;
        line.index = index;
        line.source = &event;
        if (!event.is_object()) {
            fail(valueAt(where), place, ": must be an object");
        }
        const bool note = event.contains("note");
        const bool set = event.contains("set");
        const bool address = event.contains("address");
        // The three flags are added as bools, so exactly one of them must be present.
        if (note + set + address != 1) {
            fail(valueAt(where), place, ": an event has one of \"note\", \"set\" and \"address\"");
        }
        checkFields(event, where, place,
                    note ? std::vector<std::string>{"row", "note", "velocity", "length"}
                         : std::vector<std::string>{"row", set ? "set" : "address", "value"});
        // Every event needs a row from 0 up to the int32 maximum. Rows may be written in any
        // order, since writeEvents sorts them.
        line.row = wholeNumber(required(event, "row", where, place), 0,
                               std::numeric_limits<std::int32_t>::max(), where / "row", place + ": row");
        if (note) {
            line.key = noteNumber(event["note"], where / "note", place + ": note");
            const json* velocity = member(event, "velocity");
            // A note without velocity is played at 100. Its length is required and must be
            // 1..65535 rows.
            line.velocity = velocity != nullptr
                                ? static_cast<int>(wholeNumber(*velocity, 0, 127, where / "velocity",
                                                               place + ": velocity"))
                                : kDefaultVelocity;
            line.length = wholeNumber(required(event, "length", where, place), 1, 65535, where / "length",
                                      place + ": length");
            return line;
        }
        line.change = true;
        // Both change events need "value". For "set" the value is checked only in resolveSet, per
        // track, because its range depends on what it sets.
        required(event, "value", where, place);
        if (set) {
            text(event["set"], where / "set", place + ": set");
            line.set = true;
            return line;
        }
        line.address = static_cast<std::int32_t>(
            wholeNumber(event["address"], std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max(), where / "address", place + ": address"));
        // An "address" event's value need only be a number. It is written as given.
        number(event["value"], where / "value", place + ": value");
        return line;
    }

    // A "set" event in one track: its address and value.
    std::pair<std::int32_t, json> resolveSet(const json& event, const Track& track, const Pointer& where,
                                             const std::string& place) {
        const std::string& name = event["set"].get_ref<const std::string&>();
        const json& value = event["value"];
        const Pointer valueWhere = where / "value";
        if (name == "controllerA" || name == "controllerB") {
            const double read = number(value, valueWhere, place + ": value");
            // A controller value must lie in 0..1. The negated test also refuses a value that is
            // not a number in range.
            if (!(read >= 0.0 && read <= 1.0)) {
                fail(valueAt(valueWhere), place, ": ", name, " value ", formatNumber(read),
                     " must be from 0 to 1");
            }
            // The controllers are addressed kControllers × 1000000 + 10 for A and + 20 for B.
            return {kControllers * 1000000 + (name == "controllerA" ? 10 : 20), value};
        }
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos) {
            fail(valueAt(where / "set"), place, ": \"set\" ", inQuotes(name),
                 " must be \"module.parameter\", \"settings.name\", \"controllerA\" or \"controllerB\"");
        }
        const std::string owner = name.substr(0, dot);
        const std::string parameter = name.substr(dot + 1);
        if (owner == "settings") {
            const auto found = std::find(kSettingNames.begin(), kSettingNames.end(), parameter);
            if (found == kSettingNames.end()) {
                fail(valueAt(where / "set"), place, ": no setting ", inQuotes(parameter),
                     didYouMean(parameter, kSettingNames).empty()
                         ? " (settings: " + joinNames(kSettingNames) + ")"
                         : didYouMean(parameter, kSettingNames));
            }
            const int index = static_cast<int>(found - kSettingNames.begin());
            // A setting's address uses its position plus one, times ten. For example, glideTime
            // (index 1) becomes kSettings × 1000000 + 20.
            return {kSettings * 1000000 + (index + 1) * 10,
                    settingValue(index, value, valueWhere, place + ": settings." + parameter)};
        }
        const Module& module = moduleById(track, owner, where / "set", place);
        const ParameterSpec* spec = findParameter(*module.info, parameter);
        if (spec == nullptr) {
            const std::vector<std::string> names = parameterNames(*module.info);
            const std::string suggestion = didYouMean(parameter, names);
            fail(valueAt(where / "set"), place, ": module ", inQuotes(owner), " of kind ",
                 inQuotes(module.info->key), " has no parameter ", inQuotes(parameter),
                 !suggestion.empty() ? suggestion
                 : names.empty()     ? " (it has no parameters)"
                                     : " (it has: " + joinNames(names) + ")");
        }
        // For example, parameter index 3 of a module in slot 2 becomes patchKind × 1000000 + 2030.
        // Route targets use the same slot part, but with the index not multiplied by ten.
        return {kLists[module.list].patchKind * 1000000 + module.slot * 1000 + spec->index * 10,
                parameterValue(*spec, value, valueWhere, place + ": " + inQuotes(name))};
    }

    // --- order ---

    void readOrder() {
        const Pointer where("/order");
        const json& order = list(required(root, "order", Pointer(), "song"), where, "order");
        // The order is required and must have 1..65535 positions.
        if (order.empty() || order.size() > 65535) {
            fail(valueAt(where), "order: needs 1..65535 positions, has ", order.size());
        }
        // Every one of the kTrackCount tracks starts silent (-1) at every position. This includes
        // tracks the song does not define, and writePatterns later replaces each -1 with the
        // silent pattern's number.
        plays.assign(kTrackCount, std::vector<int>(order.size(), -1));
        json lengths = json::array();
        std::vector<std::string> trackNames;
        std::vector<std::string> patternNames;
        for (const Track& track : tracks) {
            trackNames.push_back(track.name);
        }
        for (const Pattern& pattern : patterns) {
            patternNames.push_back(pattern.name);
        }
        for (std::size_t s = 0; s < order.size(); ++s) {
            const json& position = order[s];
            const Pointer at = where / s;
            const std::string place = "order position " + std::to_string(s);
            checkFields(position, at, place, {"rows", "play"});
            const json* rows = member(position, "rows");
            lengths.push_back(rows != nullptr ? wholeNumber(*rows, 1, 65535, at / "rows", place + ": rows")
                                              : kDefaultRows);
            const json* play = member(position, "play");
            if (play == nullptr) {
                // A position without "play" leaves every track silent there.
                continue;
            }
            if (!play->is_object()) {
                fail(valueAt(at / "play"), place,
                     ": play must be an object of track names and pattern names");
            }
            for (auto item = play->begin(); item != play->end(); ++item) {
                const std::size_t t = static_cast<std::size_t>(
                    std::find(trackNames.begin(), trackNames.end(), item.key()) - trackNames.begin());
                if (t == trackNames.size()) {
                    const std::string suggestion = didYouMean(item.key(), trackNames);
                    fail(keyAt(at / "play" / item.key()), place, ": no track ", inQuotes(item.key()),
                         !suggestion.empty()  ? suggestion
                         : trackNames.empty() ? " (the song has no tracks)"
                                              : " (tracks: " + joinNames(trackNames) + ")");
                }
                const std::string& patternName = text(item.value(), at / "play" / item.key(),
                                                      place + ": the pattern of " + inQuotes(item.key()));
                const auto found = std::find(patternNames.begin(), patternNames.end(), patternName);
                if (found == patternNames.end()) {
                    const std::string suggestion = didYouMean(patternName, patternNames);
                    fail(valueAt(at / "play" / item.key()), place, ": no pattern ", inQuotes(patternName),
                         !suggestion.empty()    ? suggestion
                         : patternNames.empty() ? " (the song has no patterns)"
                                                : " (patterns: " + joinNames(patternNames) + ")");
                }
                plays[t][s] = static_cast<int>(found - patternNames.begin());
            }
        }
        numeric["orderLengths"] = std::move(lengths);
    }

    // --- writing ---

    void writePatterns() {
        // The silent pattern: the first without events, or one added when a track needs it.
        int silent = -1;
        // The loop stops at the first pattern without events. The ternary leaves silent at -1
        // until then.
        for (std::size_t p = 0; p < patterns.size() && silent < 0; ++p) {
            silent = patterns[p].events.empty() ? static_cast<int>(p) : -1;
        }
        bool needsSilence = false;
        // With fewer than kTrackCount tracks, the undefined tracks are all -1, so silence is
        // always needed in that case.
        for (const auto& trackPlays : plays) {
            needsSilence =
                needsSilence || std::find(trackPlays.begin(), trackPlays.end(), -1) != trackPlays.end();
        }
        if (needsSilence && silent < 0) {
            // For example, 256 patterns that all have events, in a song where some track rests,
            // leave no room for the silent pattern, and the song is refused.
            if (patterns.size() >= kMaxPatterns) {
                fail(valueAt(Pointer("/patterns")), "patterns: ", patterns.size(),
                     " patterns and none without events, which the tracks that play nothing need; at most ",
                     kMaxPatterns, " with it");
            }
            silent = static_cast<int>(patterns.size());
            patterns.push_back(Pattern{kSilentPatternName, Pointer("/patterns"), {}, false});
        }
        for (auto& trackPlays : plays) {
            // When no silence is needed, no -1 is left to replace, so a silent value of -1 is
            // never written.
            std::replace(trackPlays.begin(), trackPlays.end(), -1, silent);
        }
        json written = json::array();
        for (std::size_t p = 0; p < patterns.size(); ++p) {
            written.push_back(writeEvents(patterns[p], static_cast<int>(p)));
        }
        numeric["patterns"] = std::move(written);
    }

    json writeEvents(const Pattern& pattern, int number) {
        std::vector<EventLine> events = pattern.events;
        // The sort is stable, so events on the same row keep their written order.
        std::stable_sort(events.begin(), events.end(),
                         [](const EventLine& a, const EventLine& b) { return a.row < b.row; });
        const std::string place = "pattern " + inQuotes(pattern.name);
        // The tracks that play it, for its "set" events.
        std::vector<std::size_t> players;
        // Only the song's own tracks are searched. Tracks added by writeTracks have no modules for
        // "set" to name.
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            if (std::find(plays[t].begin(), plays[t].end(), number) != plays[t].end()) {
                players.push_back(t);
            }
        }
        json written = json::array();
        long long previousRow = 0;
        for (const EventLine& event : events) {
            const Pointer where = pattern.where / "events" / event.index;
            const std::string eventPlace = place + ", event " + std::to_string(event.index);
            // The first delta counts from row 0. For example, rows 0 and then 300 give a delta of
            // 300. That is refused for a note (more than 255) but allowed for a change (at most
            // 65279).
            const long long delta = event.row - previousRow;
            const long long limit = event.change ? kMaxChangeDelta : kMaxNoteDelta;
            if (delta > limit) {
                fail(valueAt(where / "row"), eventPlace, ": row ", event.row, " lies ", delta,
                     " rows after the event before it (row ", previousRow, "); a ",
                     event.change ? "parameter change" : "note", " may lie at most ", limit,
                     " rows after the one before it");
            }
            previousRow = event.row;
            if (!event.change) {
                written.push_back({{"delta", delta},
                                   {"key", event.key},
                                   {"velocity", event.velocity},
                                   {"length", event.length}});
                continue;
            }
            if (!event.set) {
                written.push_back(
                    {{"delta", delta}, {"address", event.address}, {"value", (*event.source)["value"]}});
                continue;
            }
            if (players.empty()) {
                fail(valueAt(where / "set"), eventPlace, ": no track plays ", inQuotes(pattern.name),
                     ", so \"set\" names no track's module");
            }
            std::optional<std::pair<std::int32_t, json>> resolved;
            std::size_t firstPlayer = 0;
            // "set" is resolved in each track that plays the pattern, and all of them must agree
            // on both address and value. For example, two tracks whose "filter" modules sit in
            // different slots give different addresses and are refused.
            for (std::size_t t : players) {
                const auto here =
                    resolveSet(*event.source, tracks[t], where,
                               eventPlace + " (played by track " + inQuotes(tracks[t].name) + ")");
                if (!resolved) {
                    resolved = here;
                    firstPlayer = t;
                } else if (here.first != resolved->first ||
                           static_cast<float>(here.second.get<double>()) !=
                               static_cast<float>(resolved->second.get<double>())) {
                    fail(valueAt(where / "set"), eventPlace, ": ", shown((*event.source)["set"]),
                         " sets address ", resolved->first, " to ",
                         formatNumber(resolved->second.get<double>()), " in track ",
                         inQuotes(tracks[firstPlayer].name), " but address ", here.first, " to ",
                         formatNumber(here.second.get<double>()), " in track ", inQuotes(tracks[t].name),
                         "; a pattern played by several tracks must set the same in each");
                }
            }
            // players is non-empty and resolveSet either returns or throws, so resolved always
            // holds a value here.
            written.push_back({{"delta", delta}, {"address", resolved->first}, {"value", resolved->second}});
        }
        return written;
    }

    void writeTracks() {
        json written = json::array();
        // Exactly kTrackCount tracks are written. Those the song does not define get the default
        // settings and an order of silence.
        for (std::size_t t = 0; t < kTrackCount; ++t) {
            json track;
            if (t < tracks.size()) {
                // The second pass over modules runs only here, so faults in patterns and the order
                // are reported before faults in parameters, connections or routes.
                writeModules(tracks[t]);
                track = std::move(tracks[t].numeric);
            } else {
                track["settings"] = json::array();
                for (double value : kSettingDefaults) {
                    track["settings"].push_back(value);
                }
            }
            track["order"] = plays[t];
            written.push_back(std::move(track));
        }
        numeric["tracks"] = std::move(written);
    }

    const json& root;
    json numeric = json::object();
    std::vector<Track> tracks;
    std::vector<Pattern> patterns;
    std::vector<std::vector<int>> plays; // per track, per order position: the pattern, -1 for silence
};

// Whether a document that is read in the readable form looks like a numeric song without its
// "orderLengths", for a hint in the message.
bool looksNumeric(const json& root) {
    const json* tracks = member(root, "tracks");
    if (tracks != nullptr && tracks->is_array()) {
        for (const json& track : *tracks) {
            if (track.is_object() && (track.contains("order") || track.contains("control"))) {
                return true;
            }
        }
    }
    const json* patterns = member(root, "patterns");
    return patterns != nullptr && patterns->is_array() && !patterns->empty() && (*patterns)[0].is_array();
}

} // namespace

bool isReadableSong(const nlohmann::json& root) {
    // The numeric form is told apart by "orderLengths", which run always writes.
    return root.is_object() && !root.contains("orderLengths");
}

bool readableToNumeric(const nlohmann::json& readable, nlohmann::json& numeric, std::string& error,
                       JsonPlace* faultPlace) {
    if (!readable.is_object()) {
        error = "the song must be a JSON object";
        return false;
    }
    try {
        // numeric is assigned only when run returns, so after a fault it keeps whatever it held
        // before.
        numeric = Translator(readable).run();
    } catch (const Fault& fault) {
        error = fault.message;
        if (looksNumeric(readable)) {
            error += " (the song has no \"orderLengths\", so it is read in the readable form)";
        }
        // faultPlace is optional. With it, a caller can turn the place into a line and column
        // through describeJsonPlace.
        if (faultPlace != nullptr) {
            *faultPlace = fault.place;
        }
        return false;
    }
    return true;
}

} // namespace tonegraph
