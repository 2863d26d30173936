/*
 * Checks a song's tables before they are played and returns the first fault's message, or an empty
 * string when every check passes. validateSong runs one Validator, whose run keeps a fixed order:
 * checkGlobals checks tempo, threshold, counts and the fixed-size tables and sets rows;
 * decodeEntries turns the build tables into per-track Entry lists; checkTrack checks each entry
 * and sets its info; checkArrangement checks the pattern streams and the events per row;
 * checkTrackCanSound checks each track with notes. Later steps use what earlier ones checked, such
 * as table sizes and each Entry's info, so the order must stay. A fault is thrown as Fault and
 * caught only in validateSong.
 */
#include "song/SongValidator.h"

#include "engine/Event.h"
#include "engine/EventQueue.h"
#include "engine/Instrument.h"
#include "engine/ModuleFactory.h"
#include "graph/ParamState.h"
#include "song/PatternEvents.h"

#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

namespace tonegraph {

namespace {

// Cap on the parameter values of one entry, checked together with the module kind's own index
// count.
constexpr int kMaxParameters = 99;
// Slots per patch kind, indexed by kind; the settings kind has one slot, so its only valid slot is
// 0.
constexpr int kSlotCounts[kPatchKindCount] = {kVoiceAudioSlots, kInstrumentAudioSlots, kVoiceControlSlots, 1};
// A row must last at least one block: 44100 / (tempo x 4 / 60) >= 256.
constexpr float kRowsPerBeatPerMinute = 0.06666667f;

// One connection as decoded from its three bytes: the input of this entry's module, the earlier
// slot it comes from and that slot's output.
struct Connection {
    int input;
    int sourceSlot;
    int sourceOutput;
};

// One route from a control module: target is patch kind x 1000000 + slot x 1000 + parameter, e.g.
// 1017003 is instrument audio slot 17, parameter 3.
struct Route {
    std::int32_t target;
    float amount;
};

// One decoded build entry. info stays null until checkTrack finds the module kind, and it stays
// null for the settings entry (type 255), so code that dereferences info must run after checkTrack
// and skip settings.
struct Entry {
    int kind = 0;
    int slot = 0;
    int type = 0;
    std::vector<float> parameters;
    std::vector<Connection> connections;
    std::vector<Route> routes;
    const ModuleKindInfo* info = nullptr;
};

// Thrown inside the validator only, to stop at the first fault with its message.
struct Fault {
    // The finished text of the fault, returned as is by validateSong.
    std::string message;
};

// Streams every part into one message, so numbers use the stream's default formatting; being
// noreturn lets callers use a pointer right after failing on null.
template <typename... Parts> [[noreturn]] void fail(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    throw Fault{text.str()};
}

// Default stream precision is six significant digits, e.g. 2583.984 prints as 2583.98 and 1e-07
// prints in exponent form.
std::string formatFloat(float value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Picks the module table to look a type up in; the control patch is split by slot, with slots
// below kFirstVoiceControlSlot in the instrument control table.
ModuleTable tableFor(int kind, int slot) {
    switch (kind) {
    case kVoiceAudioPatch:
        return ModuleTable::VoiceAudio;
    case kInstrumentAudioPatch:
        return ModuleTable::InstrumentAudio;
    default:
        return slot < kFirstVoiceControlSlot ? ModuleTable::InstrumentControl : ModuleTable::VoiceControl;
    }
}

// The patch's name for messages, splitting the control patch by slot in the same way as tableFor.
std::string patchName(int kind, int slot) {
    switch (kind) {
    case kVoiceAudioPatch:
        return "voice audio";
    case kInstrumentAudioPatch:
        return "instrument audio";
    case kControlPatch:
        return slot < kFirstVoiceControlSlot ? "instrument control" : "voice control";
    default:
        return "settings";
    }
}

// The place prefix of entry messages, e.g. "track 3, voice audio slot 17"; the settings entry gets
// no slot, as it only has slot 0.
std::string placeOf(int track, const Entry& entry) {
    std::ostringstream text;
    text << "track " << track << ", " << patchName(entry.kind, entry.slot);
    if (entry.kind != kSettings) {
        text << " slot " << entry.slot;
    }
    return text.str();
}

class Validator {
public:
    // Holds a reference only: the tables must outlive the validator.
    explicit Validator(const SongTables& s) : song(s) {}

    // Each step may fail and stop the run; decodeEntries relies on checkGlobals having checked
    // buildCounts' size, and the note check runs last because it reads info and connections that
    // the track checks have proved.
    void run() {
        checkGlobals();
        decodeEntries();
        for (int t = 0; t < kTrackCount; ++t) {
            checkTrack(t);
        }
        checkArrangement();
        // Only tracks flagged here get the sound check; tracks without notes may keep incomplete
        // patches.
        const std::array<bool, kTrackCount> hasNotes = tracksWithNotes(song);
        for (int t = 0; t < kTrackCount; ++t) {
            if (hasNotes[static_cast<std::size_t>(t)]) {
                checkTrackCanSound(t);
            }
        }
    }

private:
    // The negated checks reject NaN and infinities as well as zero and negative values.
    void checkGlobals() {
        if (!std::isfinite(song.songTempo) || song.songTempo <= 0.0f) {
            fail("tempo ", formatFloat(song.songTempo), " must be a positive number of beats per minute");
        }
        if (song.songTempo < kMinTempo) {
            fail("tempo ", formatFloat(song.songTempo), " is too slow: at least ", formatFloat(kMinTempo),
                 " beats per minute");
        }
        // Written as a negated >= so NaN also fails. With 4 rows per beat, 120 BPM gives 8 rows
        // per second and 5512.5 samples per row; the limit 44100 / (256 x 0.0667) is about 2583.98
        // BPM.
        if (!(44100.0f / (song.songTempo * kRowsPerBeatPerMinute) >= 256.0f)) {
            fail("tempo ", formatFloat(song.songTempo),
                 " is too fast: a row must last at least one block (at most 2583.98 BPM)");
        }
        if (!std::isfinite(song.silenceThreshold) || song.silenceThreshold <= 0.0f) {
            fail("silence threshold ", formatFloat(song.silenceThreshold), " must be a positive number");
        }
        // Both counts must be at least 1 before any table sized by them is checked.
        if (song.positionCount < 1) {
            fail("the order list has no positions");
        }
        if (song.patternCount < 1) {
            fail("the song has no patterns");
        }
        // Tables whose size follows from the counts alone: 56 build counts, two bytes per order
        // length, one order byte per track and position, four bytes per pattern event count.
        expectSize("buildCounts", song.buildCounts.size(), kTrackCount * kPatchKindCount);
        expectSize("orderLengths", song.orderLengths.size(),
                   static_cast<std::size_t>(song.positionCount) * 2);
        expectSize("orderList", song.orderList.size(),
                   static_cast<std::size_t>(song.positionCount) * kTrackCount);
        expectSize("patternEventCounts", song.patternEventCounts.size(),
                   static_cast<std::size_t>(song.patternCount) * 4);
        // rowCount reads orderLengths, whose size was just checked, and sums in 64 bits, so the
        // bound is checked before the narrowing to int.
        const long long allRows = song.rowCount();
        if (allRows > kMaxSongRows) {
            fail("the order lengths add up to ", allRows, " rows; at most ", kMaxSongRows, " are allowed");
        }
        rows = static_cast<int>(allRows);
        if (rows < 1) {
            fail("the order lengths add up to no rows");
        }
    }

    // Any mismatch, too short or too long, is a fault; both sizes appear in the message.
    static void expectSize(const char* table, std::size_t actual, std::size_t expected) {
        if (actual != expected) {
            fail("table ", table, " holds ", actual, " bytes where its counts call for ", expected);
        }
    }

    // Each table gets one cursor that runs through it once, in track then kind then entry order.
    // Since TableCursor yields zeros past the end, every read is preceded by a has() check so a
    // short table fails rather than decoding zeros.
    void decodeEntries() {
        TableCursor counts(song.buildCounts);
        TableCursor entries(song.buildEntries);
        TableCursor connections(song.connectionList);
        TableCursor values(song.parameterValues);
        TableCursor routes(song.routeList);
        for (int t = 0; t < kTrackCount; ++t) {
            for (int k = 0; k < kPatchKindCount; ++k) {
                // One count byte per track and kind, in the same track-major order as the loops.
                const int entryCount = counts.u8();
                for (int e = 0; e < entryCount; ++e) {
                    // Control entries carry a fifth byte, the route count; every other kind has no
                    // routes.
                    const int width = k == kControlPatch ? kControlEntryBytes : kEntryBytes;
                    if (!entries.has(width)) {
                        fail("table buildEntries ends inside track ", t, "'s entries");
                    }
                    Entry entry;
                    entry.kind = k;
                    entry.slot = entries.u8();
                    entry.type = entries.u8();
                    const int parameterCount = entries.u8();
                    const int connectionCount = entries.u8();
                    const int routeCount = k == kControlPatch ? entries.u8() : 0;
                    // The product is taken in size_t; parameterCount is at most 255, so at most
                    // 1020 bytes are asked for.
                    if (!values.has(static_cast<std::size_t>(parameterCount) * 4)) {
                        fail(placeOf(t, entry), ": table parameterValues ends before its ", parameterCount,
                             " values");
                    }
                    for (int j = 0; j < parameterCount; ++j) {
                        entry.parameters.push_back(values.f32());
                    }
                    if (!connections.has(static_cast<std::size_t>(connectionCount) * kConnectionBytes)) {
                        fail(placeOf(t, entry), ": table connectionList ends before its ", connectionCount,
                             " connections");
                    }
                    for (int c = 0; c < connectionCount; ++c) {
                        Connection connection;
                        connection.input = connections.u8();
                        connection.sourceSlot = connections.u8();
                        connection.sourceOutput = connections.u8();
                        entry.connections.push_back(connection);
                    }
                    if (!routes.has(static_cast<std::size_t>(routeCount) * kRouteBytes)) {
                        fail(placeOf(t, entry), ": table routeList ends before its ", routeCount, " routes");
                    }
                    for (int r = 0; r < routeCount; ++r) {
                        Route route;
                        route.target = routes.s32();
                        route.amount = routes.f32();
                        entry.routes.push_back(route);
                    }
                    // Entries keep table order, so within a track they are grouped by kind in kind
                    // order and the slots can be checked for increase.
                    tracks[t].push_back(std::move(entry));
                }
            }
        }
        // After decoding, each cursor must sit exactly at its table's end: trailing bytes are
        // faults too, e.g. a 13-byte parameterValues table whose entries read 12 bytes fails here.
        expectSize("buildEntries", song.buildEntries.size(), entries.position());
        expectSize("parameterValues", song.parameterValues.size(), values.position());
        expectSize("connectionList", song.connectionList.size(), connections.position());
        expectSize("routeList", song.routeList.size(), routes.position());
    }

    // Linear scan for the entry of that kind and slot that builds a module; the settings entry
    // (type 255) is never returned, so a null result means no module there.
    const Entry* find(int track, int kind, int slot) const {
        for (const Entry& entry : tracks[track]) {
            if (entry.kind == kind && entry.slot == slot && entry.type != kNoModule) {
                return &entry;
            }
        }
        return nullptr;
    }

    // Checks one track's entries in decode order and counts the events needed to build the
    // instrument.
    void checkTrack(int t) {
        int settingsEntries = 0;
        int buildEvents = 0;
        // Starting at -1 lets slot 0 come first; requiring strict increase also rejects a slot
        // given twice.
        int previousSlot[kPatchKindCount] = {-1, -1, -1, -1};
        for (Entry& entry : tracks[t]) {
            const std::string place = placeOf(t, entry);
            // Slots are read from a u8, so only the upper bound needs checking.
            if (entry.slot >= kSlotCounts[entry.kind]) {
                fail(place, ": slot outside 0..", kSlotCounts[entry.kind] - 1);
            }
            if (entry.slot <= previousSlot[entry.kind]) {
                fail(place, ": slots must increase within a patch kind (after slot ",
                     previousSlot[entry.kind], ")");
            }
            previousSlot[entry.kind] = entry.slot;
            if (entry.kind == kSettings) {
                ++settingsEntries;
                if (entry.type != kNoModule) {
                    fail(place, ": the settings entry must have type 255");
                }
                checkSettings(place, entry);
            } else {
                if (entry.type == kNoModule) {
                    fail(place, ": type 255 (no module) belongs to the settings entry only");
                }
                // info is set here and used by every later check that follows a connection, route
                // or change to this entry.
                entry.info = findModuleKind(tableFor(entry.kind, entry.slot), entry.type);
                if (entry.info == nullptr) {
                    fail(place, ": type ", entry.type, " is not a module kind of the ",
                         patchName(entry.kind, entry.slot), " patch");
                }
                // Instrument audio slot 0 is where the engine places the voices, so it must be the
                // voice input kind.
                if (entry.kind == kInstrumentAudioPatch && entry.slot == 0 && entry.type != 4) {
                    fail(place, ": slot 0 of an instrument audio patch must hold the voice input (type 4)");
                }
                checkParameters(place, entry);
                // One build event per module, then one per connection, parameter and route; e.g. a
                // module with 3 parameters, 2 connections and no routes needs 6 events. The
                // settings entry adds only its parameters.
                ++buildEvents;
            }
            // Entries are checked in decode order, so a connection's source (same kind, earlier
            // slot) and a route's target (an audio kind, decoded before the control kind) already
            // have their info.
            checkConnections(t, place, entry);
            checkRoutes(t, place, entry);
            buildEvents +=
                static_cast<int>(entry.connections.size() + entry.parameters.size() + entry.routes.size());
        }
        // A second settings entry fails earlier, at the slot range or slot order check, so this
        // mostly catches a missing one.
        if (settingsEntries != 1) {
            fail("track ", t, ": needs exactly one settings entry, has ", settingsEntries);
        }
        if (buildEvents > kEventQueueCapacity) {
            fail("track ", t, ": ", buildEvents, " build events; an instrument takes at most ",
                 kEventQueueCapacity);
        }
        // Runs after every route of the track has been counted into routesPerParameter.
        checkRouteCounts(t);
    }

    // Fewer than five values are allowed; only the given ones are checked.
    static void checkSettings(const std::string& place, const Entry& entry) {
        if (entry.parameters.size() > kSettingsCount) {
            fail(place, ": ", entry.parameters.size(), " values; the settings are 5");
        }
        for (std::size_t i = 0; i < entry.parameters.size(); ++i) {
            checkSetting(place, static_cast<int>(i) + 1, entry.parameters[i]);
        }
    }

    // Setting 1..5: mode, glide time, glide shape, retrigger velocity, velocity gain.
    static void checkSetting(const std::string& place, int number, float value) {
        static const char* const names[kSettingsCount] = {"mode", "glide time", "glide shape",
                                                          "retrigger velocity", "velocity gain"};
        static const char* const ranges[kSettingsCount] = {"0 or 1", "0 or more seconds",
                                                           "above 0 and at most 1", "within integer range",
                                                           "within integer range"};
        const char* name = names[number - 1];
        if (!std::isfinite(value)) {
            fail(place, ": ", name, " is not a finite number");
        }
        // Setting 1 accepts values strictly between -1 and 2; glide time accepts 0; glide shape
        // excludes 0. The last two must have magnitude below 2147483520, the largest float under
        // 2^31, so they convert to int without overflow.
        const bool ok = number == 1   ? (value > -1.0f && value < 2.0f)
                        : number == 2 ? value >= 0.0f
                        : number == 3 ? (value > 0.0f && value <= 1.0f)
                                      : std::fabs(value) < 2147483520.0f;
        if (!ok) {
            fail(place, ": ", name, " ", formatFloat(value), " must be ", ranges[number - 1]);
        }
    }

    // Checks one value against the module's spec for a 1-based parameter index. Clamp parameters
    // only need to exist and be finite. Integer parameters are truncated toward zero before the
    // range check, e.g. with a minimum of 1, 1.9 passes as 1 but 0.5 fails as 0; the message shows
    // the value as given.
    static void checkValue(const std::string& place, const ModuleKindInfo& info, int index, float value) {
        const ParameterSpec* spec = info.parameter(index);
        if (spec == nullptr) {
            fail(place, ": ", info.key, " has no parameter ", index);
        }
        if (!std::isfinite(value)) {
            fail(place, ": parameter ", index, " (", spec->name, ") is not a finite number");
        }
        if (spec->outOfRange == OutOfRange::Clamp) {
            return;
        }
        float checked = value;
        if (spec->integer) {
            if (std::fabs(value) >= 2147483520.0f) {
                fail(place, ": parameter ", index, " (", spec->name, ") ", formatFloat(value), " is outside ",
                     formatFloat(spec->minimum), "..", formatFloat(spec->maximum));
            }
            checked = static_cast<float>(static_cast<int>(value));
        }
        if (!(checked >= spec->minimum && checked <= spec->maximum)) {
            fail(place, ": parameter ", index, " (", spec->name, ") ", formatFloat(value), " is outside ",
                 formatFloat(spec->minimum), "..", formatFloat(spec->maximum));
        }
    }

    // Checks count, each value, the parameters that must be given, then the module's own
    // cross-value check.
    static void checkParameters(const std::string& place, const Entry& entry) {
        const ModuleKindInfo& info = *entry.info;
        const int count = static_cast<int>(entry.parameters.size());
        if (count > info.indexCount() || count > kMaxParameters) {
            fail(place, ": ", count, " parameter values; ", info.key, " has ", info.indexCount());
        }
        for (int j = 0; j < count; ++j) {
            checkValue(place, info, j + 1, entry.parameters[j]);
        }
        // A list that stops early leaves the rest at 0, which is a fine value only for parameters
        // with a neutral default; one that stops before a parameter without one is a mistake (an
        // envelope of 7 values would have a release of 0).
        for (const ParameterSpec& spec : info.parameters) {
            // Parameters are numbered from 1, so a list of count values covers indices 1..count.
            if ((spec.required || !spec.hasDefault) && spec.index > count) {
                fail(place, ": parameter ", spec.index, " (", spec.name, ") must be set (the list has ",
                     count, " of ", info.key, "'s ", info.indexCount(), " values)");
            }
        }
        // The module check sees every index, with unset ones as NaN, so it can tell a missing
        // value from a given 0.
        if (info.checkValues != nullptr) {
            std::vector<float> values(static_cast<std::size_t>(info.indexCount()), NAN);
            for (int j = 0; j < count; ++j) {
                values[j] = entry.parameters[j];
            }
            std::string why;
            if (!info.checkValues(values, &why)) {
                fail(place, ": ", why);
            }
        }
    }

    // Connections are checked only for the settings entry and module entries, so info is non-null
    // in the loop.
    void checkConnections(int t, const std::string& place, const Entry& entry) const {
        if (entry.connections.empty()) {
            return;
        }
        if (entry.kind == kSettings) {
            fail(place, ": the settings entry takes no connections");
        }
        for (const Connection& c : entry.connections) {
            if (c.input >= entry.info->inputCount) {
                fail(place, ": connection into input ", c.input, "; ", entry.info->key, " has ",
                     entry.info->inputCount, " inputs");
            }
            // Requiring an earlier source makes the graph acyclic and lets fedFrom settle every
            // slot in one pass.
            if (c.sourceSlot >= entry.slot) {
                fail(place, ": connection from slot ", c.sourceSlot, ", which is not earlier");
            }
            if (entry.kind == kControlPatch && entry.slot < kFirstVoiceControlSlot &&
                c.sourceSlot >= kFirstVoiceControlSlot) {
                fail(place, ": connection from voice control slot ", c.sourceSlot,
                     " into the instrument control patch");
            }
            // find only looks in the same kind, so connections never cross patches; a slot holding
            // nothing fails here before source->info is used.
            const Entry* source = find(t, entry.kind, c.sourceSlot);
            if (source == nullptr) {
                fail(place, ": connection from empty slot ", c.sourceSlot);
            }
            if (c.sourceOutput >= source->info->outputCount) {
                fail(place, ": connection from output ", c.sourceOutput, " of slot ", c.sourceSlot, "; ",
                     source->info->key, " has ", source->info->outputCount, " outputs");
            }
        }
    }

    // Decodes each target as kind, slot and parameter (e.g. 1017003: kind 1, slot 17, parameter 3)
    // and counts routes per target. A negative target gives a truncated kind and rest, which is
    // why the sign is tested alongside the kind.
    void checkRoutes(int t, const std::string& place, const Entry& entry) {
        for (const Route& route : entry.routes) {
            const int kind = route.target / 1000000;
            const int rest = route.target - kind * 1000000;
            const int slot = rest / 1000;
            const int parameter = rest % 1000;
            if (route.target < 0 || (kind != kVoiceAudioPatch && kind != kInstrumentAudioPatch)) {
                fail(place, ": route target ", route.target, " is not in a voice or instrument audio patch");
            }
            if (!std::isfinite(route.amount)) {
                fail(place, ": route to ", route.target, " has an amount that is not a finite number");
            }
            // Only instrument control slots, below kFirstVoiceControlSlot, may drive the
            // instrument audio patch.
            if (kind == kInstrumentAudioPatch && entry.slot >= kFirstVoiceControlSlot) {
                fail(place, ": route to ", route.target,
                     ": a voice control module cannot drive the instrument audio patch");
            }
            const Entry* target = find(t, kind, slot);
            if (target == nullptr) {
                fail(place, ": route to ", route.target, ": ", patchName(kind, slot), " slot ", slot,
                     " is empty");
            }
            // Only the first paramStateCount parameters can take modulation.
            if (parameter < 1 || parameter > target->info->paramStateCount) {
                fail(place, ": route to ", route.target, ": ", target->info->key,
                     " has modulatable parameters 1..", target->info->paramStateCount);
            }
            // Counted per track and full target address, so routes from different control modules
            // to the same parameter add up.
            ++routesPerParameter[{t, route.target}];
        }
    }

    // The map also holds earlier tracks' keys, so only this track's entries are compared with
    // kRouteCount.
    void checkRouteCounts(int t) const {
        for (const auto& [key, count] : routesPerParameter) {
            if (key.first == t && count > kRouteCount) {
                fail("track ", t, ": ", count, " routes to ", key.second, "; a parameter takes at most ",
                     kRouteCount);
            }
        }
    }

    // Checks the pattern stream tables' sizes, each pattern event, then each track's arrangement
    // row by row.
    void checkArrangement() {
        // The pattern streams.
        TableCursor counts(song.patternEventCounts);
        // A 64-bit sum of at most 255 u32 values cannot overflow; the 100000000 cap keeps the size
        // products below safe.
        std::uint64_t total = 0;
        for (int p = 0; p < song.patternCount; ++p) {
            total += counts.u32();
        }
        if (total > 100000000) {
            fail("the patterns hold ", total, " events; at most 100000000 are allowed");
        }
        expectSize("rowDeltas", song.rowDeltas.size(), total * 2);
        TableCursor deltas(song.rowDeltas);
        std::uint64_t notes = 0;
        std::uint64_t changes = 0;
        // A row delta at or above kChangeDelta marks a parameter change, anything else a note,
        // which fixes the other tables' sizes: e.g. 7 notes and 3 changes need 20 delta bytes, 7
        // keys, 7 velocities, 14 length bytes and 24 change bytes.
        for (std::uint64_t e = 0; e < total; ++e) {
            (deltas.u16() >= kChangeDelta ? changes : notes) += 1;
        }
        expectSize("noteKeys", song.noteKeys.size(), notes);
        expectSize("noteVelocities", song.noteVelocities.size(), notes);
        expectSize("noteLengths", song.noteLengths.size(), notes * 2);
        expectSize("parameterChanges", song.parameterChanges.size(), changes * kChangeBytes);

        // Each pattern's events, relative to its start.
        const std::vector<std::vector<PatternEvent>> patterns = readPatterns(song);
        for (int p = 0; p < song.patternCount; ++p) {
            for (std::size_t e = 0; e < patterns[p].size(); ++e) {
                const PatternEvent& event = patterns[p][e];
                // Bounding each event's row keeps the later position start plus row sum far from
                // overflow.
                if (event.row > 2 * kMaxSongRows) {
                    fail("pattern ", p, ", event ", e, ": lies ", event.row,
                         " rows into the pattern, beyond any song");
                }
                if (event.change) {
                    continue;
                }
                if (event.key < 0) {
                    fail("pattern ", p, ", event ", e, ": key ", event.key, " outside 0..127");
                }
                if (event.velocity < 0) {
                    fail("pattern ", p, ", event ", e, ": velocity ", event.velocity, " outside 0..127");
                }
                if (event.length < 1) {
                    fail("pattern ", p, ", event ", e, ": note length must be at least 1 row");
                }
            }
        }

        // The tracks' rows.
        TableCursor orderLengths(song.orderLengths);
        // The first row of each order position; int suffices because the sum of lengths was
        // bounded by kMaxSongRows.
        std::vector<int> positionStart(static_cast<std::size_t>(song.positionCount));
        for (int s = 0, row0 = 0; s < song.positionCount; ++s) {
            positionStart[s] = row0;
            row0 += orderLengths.u16();
        }
        TableCursor order(song.orderList);
        for (int t = 0; t < kTrackCount; ++t) {
            // Twice the song's rows because note-offs may fall after the last row; three counters
            // per row: note-ons, note-offs and parameter changes.
            std::vector<std::array<int, 3>> perRow(static_cast<std::size_t>(rows) * 2, {0, 0, 0});
            for (int s = 0; s < song.positionCount; ++s) {
                // The order list is read track after track, positionCount bytes each, with one
                // cursor running through all tracks.
                const int p = order.u8();
                if (p >= song.patternCount) {
                    fail("track ", t, ", order position ", s, ": pattern ", p,
                         " does not exist (the song has ", song.patternCount, ")");
                }
                for (const PatternEvent& event : patterns[p]) {
                    const long long row = positionStart[s] + event.row;
                    if (row >= rows) {
                        fail("track ", t, ", order position ", s, ": pattern ", p, " has a ",
                             event.change ? "parameter change" : "note-on", " in row ", row,
                             ", after the song's last row ", rows - 1);
                    }
                    if (event.change) {
                        checkChange(t, p, event.address, event.value);
                        countRow(perRow, t, static_cast<int>(row), 2, "parameter changes");
                        continue;
                    }
                    countRow(perRow, t, static_cast<int>(row), 0, "note-ons");
                    // offRow below 2 x rows keeps the note-off inside perRow.
                    const long long offRow = row + event.length;
                    if (offRow >= 2LL * rows) {
                        fail("track ", t, ", order position ", s, ": pattern ", p,
                             " has a note ending in row ", offRow, ", beyond twice the song's ", rows,
                             " rows");
                    }
                    countRow(perRow, t, static_cast<int>(offRow), 1, "note-offs");
                }
            }
        }
    }

    // Fails on the eleventh entry of a kind in one row of one track.
    static void countRow(std::vector<std::array<int, 3>>& perRow, int t, int row, int what,
                         const char* name) {
        if (++perRow[static_cast<std::size_t>(row)][static_cast<std::size_t>(what)] > kMaxRowEntries) {
            fail("track ", t, ", row ", row, ": more than ", kMaxRowEntries, " ", name);
        }
    }

    // Decodes a change address as kind x 1000000 + slot x 1000 + parameter x 10, e.g. 1017030 is
    // kind 1, slot 17, parameter 3; the last digit is dropped, so 1017031 names the same
    // parameter.
    void checkChange(int t, int p, std::int32_t address, float value) const {
        const int kind = address / 1000000;
        const int rest = address - kind * 1000000;
        const int slot = rest / 1000;
        const int index = (rest % 1000) / 10;
        std::ostringstream place;
        place << "pattern " << p << " (track " << t << "), parameter change " << address;
        // Kinds above the controllers and negative addresses are refused before any lookup.
        if (address < 0 || kind > kControllers) {
            fail(place.str(), ": no such patch kind");
        }
        if (kind == kControllers) {
            if (rest != 10 && rest != 20) {
                fail(place.str(), ": no such controller (4000010 is controller A, 4000020 controller B)");
            }
            if (!(value >= 0.0f && value <= 1.0f)) {
                fail(place.str(), ": controller ", rest == 10 ? "A" : "B", " value ", formatFloat(value),
                     " must be from 0 to 1");
            }
            return;
        }
        // A settings change must name slot 0 and a setting 1..5 and meets the same ranges as the
        // settings entry.
        if (kind == kSettings) {
            if (slot != 0 || index < 1 || index > kSettingsCount) {
                fail(place.str(), ": no such setting");
            }
            checkSetting(place.str(), index, value);
            return;
        }
        const Entry* target = find(t, kind, slot);
        if (target == nullptr) {
            fail(place.str(), ": ", patchName(kind, slot), " slot ", slot, " is empty");
        }
        // An address without the x 10 scaling, e.g. 1017003, lands on index 0; the hint then gives
        // the scaled address 1017030.
        if (index == 0) {
            fail(place.str(),
                 ": names parameter 0; an address is patch kind x 1000000 + slot x 1000 + parameter x 10",
                 rest % 1000 != 0
                     ? " (parameter " + std::to_string(rest % 1000) + " of slot " + std::to_string(slot) +
                           " is " + std::to_string(kind * 1000000 + slot * 1000 + (rest % 1000) * 10) + ")"
                     : std::string());
        }
        // Kinds 0..2 remain here, and target has info because all track checks have run.
        checkValue(place.str(), *target->info, index, value);
    }

    // A track that plays notes must be able to make them heard. The engine sums each voice's
    // output module (voice audio slot 32) into the buffer of the voice input (instrument audio
    // slot 0), runs the instrument audio patch and mixes its output module (slot 29). Each patch
    // runs only what feeds its output module through connections (from earlier slots, which
    // checkConnections has made sure of), and a module with inputs that are not connected is
    // silent: sound only starts at a voice audio kind without inputs (an oscillator).
    void checkTrackCanSound(int t) const {
        const std::string cannot = "track " + std::to_string(t) + " has notes but cannot sound: ";
        const Entry* voiceOutput = find(t, kVoiceAudioPatch, kVoiceOutputSlot);
        if (voiceOutput == nullptr) {
            fail(cannot, "voice audio slot ", kVoiceOutputSlot, " (the voice output) is empty");
        }
        // An output module without inputs makes its own sound and needs no connection.
        if (voiceOutput->connections.empty() && voiceOutput->info->inputCount > 0) {
            fail(cannot, "the voice output (voice audio slot ", kVoiceOutputSlot, ", ",
                 voiceOutput->info->key, ") has no connection");
        }
        // Any voice audio module without inputs counts as a sound source.
        const auto makesSound = [](const Entry& entry) { return entry.info->inputCount == 0; };
        if (!fedFrom(t, kVoiceAudioPatch, kVoiceOutputSlot, makesSound)) {
            fail(cannot, "no module that makes sound by itself (", voiceSourceKinds(),
                 ") feeds the voice output (voice audio slot ", kVoiceOutputSlot, ") through connections");
        }
        if (find(t, kInstrumentAudioPatch, 0) == nullptr) {
            fail(cannot, "instrument audio slot 0 is empty; it must hold the voice input (type 4), which "
                         "carries the voices into the instrument");
        }
        const Entry* instrumentOutput = find(t, kInstrumentAudioPatch, kInstrumentOutputSlot);
        if (instrumentOutput == nullptr) {
            fail(cannot, "instrument audio slot ", kInstrumentOutputSlot,
                 " (the instrument output) is empty");
        }
        // The instrument output needs a connection whatever its input count, as it must carry the
        // voices.
        if (instrumentOutput->connections.empty()) {
            fail(cannot, "the instrument output (instrument audio slot ", kInstrumentOutputSlot, ", ",
                 instrumentOutput->info->key, ") has no connection");
        }
        // In the instrument audio patch slot 0 holds the voice input, as checkTrack required.
        const auto isVoiceInput = [](const Entry& entry) { return entry.slot == 0; };
        if (!fedFrom(t, kInstrumentAudioPatch, kInstrumentOutputSlot, isVoiceInput)) {
            fail(cannot,
                 "the voice input (instrument audio slot 0) does not feed the instrument output "
                 "(instrument audio slot ",
                 kInstrumentOutputSlot, ") through connections");
        }
    }

    // Whether the module in a slot of an audio patch takes signal from a module for which isSource
    // holds, through the connections as the engine makes them: of several connections into one
    // input the last one stays. Sources sit in earlier slots, so one pass in slot order settles
    // every slot.
    template <typename IsSource> bool fedFrom(int t, int kind, int slot, const IsSource& isSource) const {
        // fed[slot] holds whether that slot carries signal from a source, filled in slot order as
        // entries are stored.
        std::vector<bool> fed(static_cast<std::size_t>(kSlotCounts[kind]), false);
        for (const Entry& entry : tracks[t]) {
            if (entry.kind != kind || entry.info == nullptr) {
                continue;
            }
            // -1 marks an unconnected input; later connections into the same input overwrite
            // earlier ones, e.g. input 0 from slot 3 and then from slot 5 counts only slot 5.
            int sourceOf[kMaxInputs] = {-1, -1, -1, -1};
            for (const Connection& c : entry.connections) {
                sourceOf[c.input] = c.sourceSlot;
            }
            bool entryFed = isSource(entry);
            for (const int source : sourceOf) {
                entryFed = entryFed || (source >= 0 && fed[static_cast<std::size_t>(source)]);
            }
            fed[static_cast<std::size_t>(entry.slot)] = entryFed;
        }
        return fed[static_cast<std::size_t>(slot)];
    }

    // The voice audio kinds that make sound without an input, for messages: "analogOscillator or
    // spectralOscillator".
    static std::string voiceSourceKinds() {
        std::string names;
        for (const ModuleKindEntry& kind : moduleKinds(ModuleTable::VoiceAudio)) {
            if (kind.make != nullptr && kind.info->inputCount == 0) {
                names += names.empty() ? "" : " or ";
                names += kind.info->key;
            }
        }
        return names;
    }

    const SongTables& song;
    // Set by checkGlobals and used to size the per-row counts and bound event rows.
    int rows = 0;
    // Decoded entries per track, in table order.
    std::vector<Entry> tracks[kTrackCount];
    // Routes per track and target address, accumulated by checkRoutes and read by
    // checkRouteCounts.
    std::map<std::pair<int, std::int32_t>, int> routesPerParameter;
};

} // namespace

// Only Fault is caught; other exceptions, such as allocation failures, leave this function.
std::string validateSong(const SongTables& song) {
    try {
        Validator(song).run();
    } catch (const Fault& fault) {
        return fault.message;
    }
    return {};
}

} // namespace tonegraph
