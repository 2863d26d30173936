// The song compiled into the program: its tables hold every stated fact (build counts, track 0's
// patches, settings, routes, arrangement, note ranges, row peaks), and rendered whole it ends where
// its last notes and their tails end, every track sounds, and the mix stays clean.
#include "song/EmbeddedSong.h"

#include "engine/Instrument.h"
#include "engine/ModuleFactory.h"
#include "graph/ModuleKind.h"
#include "song/Synth.h"

#ifdef TONEGRAPH_LOUDNESS
#include "tools/LoudnessMeter.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace tonegraph {
namespace {

// The song has 55 order positions of 64 rows each, so 3520 rows; the arrangement test checks both
// figures against the tables.
constexpr int kPositions = 55;
constexpr int kPatterns = 66;
// The note events over all 66 patterns; each one uses one byte of the key table, so the key
// table's size must match this count.
constexpr int kEvents = 623;

// One input of a module: the three bytes in the order the connection table stores them. The
// defaulted equality lets a whole entry's wiring be compared against an expected vector at once.
struct Connection {
    int input, slot, output;
    bool operator==(const Connection&) const = default;
};
// A modulation route read from the route table: a packed target (patch kind times 1000000, plus
// slot times 1000, plus parameter) and a signed amount.
struct Route {
    int target;
    float amount;
};
// One build entry as decoded. The kind is the patch kind it belongs to, not a byte of the table:
// the decoder supplies it from the loop position.
struct Entry {
    int kind, slot, type;
    std::vector<float> parameters;
    std::vector<Connection> connections;
    std::vector<Route> routes;
};
struct Track {
    // Entries per patch kind, zeroed so that a track with no entries of some kind reads as zero.
    std::array<int, kPatchKindCount> counts{};
    std::vector<Entry> entries;
    int buildEvents = 0; // module creations, connections, parameter values and routes
};

// Decodes the build tables the way the build-up reads them: four cursors running in entry order.
std::vector<Track> decodeTracks(const SongTables& song, int* connectionsRead, int* parametersRead,
                                int* routesRead) {
    // Five independent cursors, one per table. Each table is read strictly in entry order, so a
    // wrong count in any header shifts every later value in that table and the totals checked
    // later no longer match.
    TableCursor counts(song.buildCounts), entries(song.buildEntries), connections(song.connectionList),
        values(song.parameterValues), routes(song.routeList);
    // One track per index, 0 to kTrackCount - 1; the arrangement and patch tests index this vector
    // by track number.
    std::vector<Track> tracks(kTrackCount);
    *connectionsRead = *parametersRead = *routesRead = 0;
    // All per-kind counts of all tracks come first in the counts table, before any entry is read.
    for (Track& track : tracks) {
        for (int& count : track.counts) {
            count = counts.u8();
        }
    }
    for (Track& track : tracks) {
        for (int kind = 0; kind < kPatchKindCount; ++kind) {
            for (int e = 0; e < track.counts[kind]; ++e) {
                // Braced initialisation evaluates its elements left to right, so the slot byte is
                // read before the type byte. Rewriting this as a call with separate arguments
                // would lose that guarantee.
                Entry entry{kind, entries.u8(), entries.u8(), {}, {}, {}};
                // The entry header is slot, type, parameter count, connection count, and a route
                // count only for kind 2 entries. Every other kind has three count bytes fewer to
                // read.
                const int parameterCount = entries.u8();
                const int connectionCount = entries.u8();
                const int routeCount = kind == 2 ? entries.u8() : 0;
                for (int c = 0; c < connectionCount; ++c) {
                    // Again braced, so the three bytes are read in field order.
                    Connection connection{connections.u8(), connections.u8(), connections.u8()};
                    entry.connections.push_back(connection);
                }
                // Parameters are read after the connections but from a separate table, so this
                // order only matters within each table.
                for (int j = 0; j < parameterCount; ++j) {
                    entry.parameters.push_back(values.f32());
                }
                for (int r = 0; r < routeCount; ++r) {
                    // A signed 32-bit target followed by a float amount, read in that order.
                    Route route{routes.s32(), routes.f32()};
                    entry.routes.push_back(route);
                }
                *connectionsRead += connectionCount;
                *parametersRead += parameterCount;
                *routesRead += routeCount;
                // Creating a module counts as one event, but an entry whose type is kNoModule
                // creates none. For track 0 this gives 16 modules + 145 parameters + 13
                // connections + 4 routes = 178.
                track.buildEvents +=
                    (entry.type != kNoModule ? 1 : 0) + connectionCount + parameterCount + routeCount;
                track.entries.push_back(std::move(entry));
            }
        }
    }
    // The caller's counters now hold the totals over all tracks, which must account for every byte
    // of the connection, parameter and route tables.
    return tracks;
}

// The delta is the row offset from the previous event in the pattern, or from the start of the
// pattern for the first event. The length is in rows.
struct Note {
    int delta, key, velocity, length;
};

// Pattern events are spread over five parallel tables. The counts table gives each pattern's event
// count; each of the other tables advances only for events that use it.
std::vector<std::vector<Note>> decodePatterns(const SongTables& song) {
    TableCursor counts(song.patternEventCounts), keys(song.noteKeys), velocities(song.noteVelocities),
        lengths(song.noteLengths), deltas(song.rowDeltas);
    std::vector<std::vector<Note>> patterns(static_cast<std::size_t>(song.patternCount));
    for (auto& pattern : patterns) {
        const auto count = counts.u32();
        for (std::uint32_t e = 0; e < count; ++e) {
            const int delta = deltas.u16();
            // A delta of 256 or more marks a parameter change. Such an event reads only the delta
            // table, so the key, velocity and length cursors stay in step with the notes. The key
            // of -1 also lets the arrangement test reject these events.
            if (delta >= 256) {
                pattern.push_back({delta, -1, -1, -1}); // a parameter change: the song has none
                continue;
            }
            // Key and velocity are signed bytes, read one from each table per note.
            const int key = keys.s8();
            const int velocity = velocities.s8();
            pattern.push_back({delta, key, velocity, lengths.u16()});
        }
    }
    return patterns;
}

// The order list is stored track-major: every position of track 0, then every position of track 1,
// and so on. The whole table is walked on each call and only the wanted track's column is kept.
std::vector<int> orderOf(const SongTables& song, int track) {
    TableCursor cursor(song.orderList);
    std::vector<int> order;
    for (int t = 0; t < kTrackCount; ++t) {
        for (int s = 0; s < song.positionCount; ++s) {
            const int pattern = cursor.u8();
            if (t == track) {
                order.push_back(pattern);
            }
        }
    }
    return order;
}

class EmbeddedSongTest : public ::testing::Test {
protected:
    // Each test gets a freshly decoded copy, so no test can see another test's changes to these
    // fields.
    void SetUp() override {
        song = embeddedSong();
        tracks = decodeTracks(song, &connectionCount, &parameterCount, &routeCount);
        patterns = decodePatterns(song);
    }
    SongTables song;
    std::vector<Track> tracks;
    std::vector<std::vector<Note>> patterns;
    int connectionCount = 0, parameterCount = 0, routeCount = 0;
};

TEST_F(EmbeddedSongTest, BuildTablesHoldTheStatedCounts) {
    // Expected entries per patch kind for each track. Every track has exactly one kind 3 entry,
    // which creates no module.
    const int expected[kTrackCount][4] = {
        {5, 9, 2, 1}, {6, 6, 1, 1}, {4, 5, 2, 1}, {9, 3, 0, 1}, {4, 7, 2, 1}, {8, 8, 0, 1}, {6, 3, 0, 1},
        {4, 4, 0, 1}, {5, 8, 2, 1}, {4, 4, 1, 1}, {5, 7, 2, 1}, {4, 5, 2, 1}, {4, 7, 2, 1}, {7, 5, 2, 1}};
    int entries = 0;
    for (int t = 0; t < kTrackCount; ++t) {
        for (int k = 0; k < kPatchKindCount; ++k) {
            EXPECT_EQ(tracks[t].counts[k], expected[t][k]) << "track " << t << " kind " << k;
            entries += tracks[t].counts[k];
        }
    }
    // 188 entries, 14 of them kind 3 with no module, give the 174 module creations counted in the
    // total below.
    EXPECT_EQ(entries, 188);
    EXPECT_EQ(connectionCount, 132);
    EXPECT_EQ(parameterCount, 1830);
    EXPECT_EQ(routeCount, 19);
    // Every cursor ends exactly at the end of its table.
    EXPECT_EQ(song.connectionList.size(), 132u * kConnectionBytes);
    EXPECT_EQ(song.parameterValues.size(), 1830u * 4);
    EXPECT_EQ(song.routeList.size(), 19u * kRouteBytes);
    // The song has no parameter changes, matching the rule that no pattern event has a delta of
    // 256 or more.
    EXPECT_TRUE(song.parameterChanges.empty());

    int total = 0;
    for (int t = 0; t < kTrackCount; ++t) {
        total += tracks[t].buildEvents;
        // Track 13 has the most build events, at 208, and track 7 the fewest, at 111. Each is
        // excluded only from the bound it sets itself, so every other track lies strictly between
        // them.
        if (t != 13) {
            EXPECT_LT(tracks[t].buildEvents, 208) << "track " << t;
        }
        if (t != 7) {
            EXPECT_GT(tracks[t].buildEvents, 111) << "track " << t;
        }
    }
    EXPECT_EQ(tracks[0].buildEvents, 178);
    EXPECT_EQ(tracks[13].buildEvents, 208);
    EXPECT_EQ(tracks[7].buildEvents, 111);
    // Total build events split as 174 modules, 132 connections, 1830 parameters and 19 routes,
    // which together make 2155.
    EXPECT_EQ(total, 174 + 132 + 1830 + 19);
}

TEST_F(EmbeddedSongTest, TrackZeroIsBuiltAsStated) {
    struct Row {
        int kind, slot, type, parameters, connections, routes;
    };
    // Expected rows for track 0: kind, slot, type, and the counts of parameters, connections and
    // routes. They appear in decode order, kind by kind and slot by slot.
    const Row rows[] = {{0, 0, 16, 44, 0, 0},  {0, 5, 1, 6, 1, 0},  {0, 17, 2, 15, 1, 0},
                        {0, 21, 6, 2, 1, 0},   {0, 32, 3, 4, 1, 0}, {1, 0, 4, 0, 0, 0},
                        {1, 2, 11, 11, 1, 0},  {1, 6, 1, 6, 1, 0},  {1, 10, 10, 10, 1, 0},
                        {1, 14, 12, 11, 1, 0}, {1, 18, 7, 0, 1, 0}, {1, 23, 10, 10, 1, 0},
                        {1, 26, 3, 4, 2, 0},   {1, 29, 5, 1, 1, 0}, {2, 0, 0, 8, 0, 1},
                        {2, 4, 0, 8, 0, 3},    {3, 0, 255, 5, 0, 0}};
    const auto& entries = tracks[0].entries;
    // An assertion rather than an expectation, because the loops below index rows and wiring by
    // entry position.
    ASSERT_EQ(entries.size(), std::size(rows));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].kind, rows[i].kind) << i;
        EXPECT_EQ(entries[i].slot, rows[i].slot) << i;
        EXPECT_EQ(entries[i].type, rows[i].type) << i;
        EXPECT_EQ(entries[i].parameters.size(), static_cast<std::size_t>(rows[i].parameters)) << i;
        EXPECT_EQ(entries[i].connections.size(), static_cast<std::size_t>(rows[i].connections)) << i;
        EXPECT_EQ(entries[i].routes.size(), static_cast<std::size_t>(rows[i].routes)) << i;
    }
    // One expected connection list per track 0 entry, in the same order as the rows above. Entries
    // with no inputs have an empty list.
    const std::vector<std::vector<Connection>> wiring = {{},
                                                         {{0, 0, 0}},
                                                         {{0, 5, 0}},
                                                         {{0, 17, 0}},
                                                         {{1, 21, 0}},
                                                         {},
                                                         {{0, 0, 0}},
                                                         {{0, 2, 0}},
                                                         {{0, 6, 0}},
                                                         {{0, 10, 0}},
                                                         {{0, 14, 0}},
                                                         {{0, 18, 1}},
                                                         {{2, 18, 0}, {3, 23, 0}},
                                                         {{0, 26, 0}},
                                                         {},
                                                         {},
                                                         {}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].connections, wiring[i]) << "entry " << i;
    }
    EXPECT_EQ(entries[1].parameters, (std::vector<float>{0, 2, 96, 6.9767f, 1, 4}));
    // Track 0's four routes in decode order. The first one, 1006001, packs patch kind 1, slot 6
    // and parameter 1.
    const std::vector<std::pair<int, float>> firstRoutes = {
        {1006001, 37.44f}, {1026003, -9.44f}, {1026004, -9.68f}, {1029001, -3.2f}};
    std::vector<std::pair<int, float>> routes;
    for (const Entry& entry : entries) {
        for (const Route& route : entry.routes) {
            routes.emplace_back(route.target, route.amount);
        }
    }
    EXPECT_EQ(routes, firstRoutes);
}

TEST_F(EmbeddedSongTest, PatchesUseOnlyTheStatedModulesAndWiring) {
    // The module type codes each table must use, no more and no fewer. The tables are voice audio,
    // instrument audio, kind 2 entries with slot below 16, and kind 2 entries with slot 16 or
    // above.
    const std::set<int> builtCodes[4] = {
        {0, 1, 2, 3, 6, 13, 15, 16}, {1, 3, 4, 5, 6, 7, 10, 11, 12, 13, 15}, {0}, {0, 1, 2, 6}};
    std::set<int> seen[4];
    std::set<int> instrumentAudioOutsideTrackZero;
    std::vector<Route> laterRoutes;
    for (int t = 0; t < kTrackCount; ++t) {
        std::map<int, const Entry*> voiceAudio, instrumentAudio;
        for (const Entry& entry : tracks[t].entries) {
            SCOPED_TRACE(::testing::Message()
                         << "track " << t << " kind " << entry.kind << " slot " << entry.slot);
            // Every kind 3 entry creates no module and carries five fixed values. Only the last
            // value varies: 0 for tracks 2, 11 and 12, and 1 for all others.
            if (entry.kind == 3) {
                EXPECT_EQ(entry.type, kNoModule);
                const float velocityGain = (t == 2 || t == 11 || t == 12) ? 0.0f : 1.0f;
                EXPECT_EQ(entry.parameters, (std::vector<float>{0, 0.2f, 0.5f, 128, velocityGain}));
                continue;
            }
            // Kind 2 entries split by slot into tables 2 and 3; voice and instrument audio keep
            // their kind as their table number.
            const int table = entry.kind == 2 ? (entry.slot < 16 ? 2 : 3) : entry.kind;
            seen[table].insert(entry.type);
            if (entry.kind == 1 && t != 0) {
                instrumentAudioOutsideTrackZero.insert(entry.type);
            }
            // Only audio patch entries go into the slot maps that the connection and route checks
            // look up. Kind 2 entries are sources, not targets.
            if (entry.kind != 2) {
                (entry.kind == 0 ? voiceAudio : instrumentAudio)[entry.slot] = &entry;
            }
            // The later checks use the returned info, so a type that the lookup does not know
            // stops the test here.
            const ModuleKindInfo* info = findModuleKind(static_cast<ModuleTable>(table), entry.type);
            ASSERT_NE(info, nullptr);
            if (entry.type == 16) {
                EXPECT_EQ(entry.parameters.size(), 44u); // every spectral oscillator gets all of them
                // The 44 parameters of type 16 hold seven four-value stages, starting at index 16.
                // The last stage ends at 16 + 4 × 6 + 3 = 43.
                for (int stage = 0; stage < 7; ++stage) {
                    const float* s = &entry.parameters[16 + 4 * stage];
                    const int op = static_cast<int>(s[0]);
                    const int a = static_cast<int>(s[1]);
                    const int b = static_cast<int>(s[2]);
                    if (op == 5 || op == 6) {
                        EXPECT_GE(b, 1) << "stage " << stage << ": the stride must be at least 1";
                    }
                    if (op == 17 || op == 18) {
                        EXPECT_GT(s[2], 1.0f);
                        EXPECT_GT(s[3], 0.0f);
                    }
                    if (op == 1 || op == 2 || op == 3 || op == 4 || op == 10 || op == 27) {
                        EXPECT_GE(a, 0);
                        EXPECT_TRUE(std::isfinite(s[2]) && s[2] > -200.0f) << "a zero amplitude";
                    }
                }
                std::string why;
                std::vector<float> values(entry.parameters.begin(), entry.parameters.end());
                // Beyond the per-stage bounds above, the module kind's own check must accept the
                // full set of values.
                EXPECT_TRUE(info->checkValues(values, &why)) << why;
            }
            if (entry.type == 10) {
                EXPECT_EQ(entry.kind, 1) << "delay only in instrument audio patches";
            }
        }
        SCOPED_TRACE(::testing::Message() << "track " << t);
        // Every track's instrument audio patch has type 4 in slot 0 and type 5 in slot 29. Its
        // voice audio patch ends at slot 32 with type 3, and no slot lies above 32.
        ASSERT_TRUE(instrumentAudio.count(0) && instrumentAudio.count(29));
        EXPECT_EQ(instrumentAudio[0]->type, 4);
        EXPECT_EQ(instrumentAudio[29]->type, 5);
        ASSERT_TRUE(voiceAudio.count(32));
        EXPECT_EQ(voiceAudio[32]->type, 3);
        EXPECT_EQ(voiceAudio.rbegin()->first, 32);
        // Connections come only from earlier slots.
        for (const auto* patch : {&voiceAudio, &instrumentAudio}) {
            for (const auto& [slot, entry] : *patch) {
                for (const Connection& c : entry->connections) {
                    EXPECT_LT(c.slot, slot);
                    EXPECT_TRUE(patch->count(c.slot))
                        << "slot " << slot << " reads the empty slot " << c.slot;
                }
            }
        }
        // A route reaches a modulatable parameter of a module that exists.
        for (const Entry& entry : tracks[t].entries) {
            for (const Route& route : entry.routes) {
                // The target is decoded by decimal digits. For example, 4001 gives patch kind 0,
                // slot 4 and parameter 1, and 1026003 gives patch kind 1, slot 26 and parameter 3.
                const int patchKind = route.target / 1000000;
                const int slot = route.target / 1000 % 1000;
                const int parameter = route.target % 1000;
                ASSERT_TRUE(patchKind == 0 || patchKind == 1);
                // Sources in slots below 16 modulate instrument audio (kind 1); those at 16 and
                // above modulate voice audio (kind 0).
                EXPECT_EQ(patchKind, entry.slot < 16 ? 1 : 0) << "the source drives its own side";
                const auto& patch = patchKind == 0 ? voiceAudio : instrumentAudio;
                ASSERT_TRUE(patch.count(slot)) << route.target;
                const ModuleKindInfo* info =
                    findModuleKind(patchKind == 0 ? ModuleTable::VoiceAudio : ModuleTable::InstrumentAudio,
                                   patch.at(slot)->type);
                EXPECT_GE(parameter, 1);
                // The parameter number runs from 1 up to the target module's paramStateCount.
                EXPECT_LE(parameter, info->paramStateCount) << route.target;
                if (t != 0) {
                    laterRoutes.push_back(route);
                }
            }
        }
    }
    for (int table = 0; table < 4; ++table) {
        EXPECT_EQ(seen[table], builtCodes[table]) << "table " << table;
    }
    for (int code : {6, 13, 15}) {
        EXPECT_TRUE(instrumentAudioOutsideTrackZero.count(code)) << code;
    }
    // Fifteen routes outside track 0, plus track 0's four, make the 19 counted by the build test.
    ASSERT_EQ(laterRoutes.size(), 15u);
    int to4001 = 0;
    float lowest = 1e9f, highest = -1e9f;
    for (const Route& route : laterRoutes) {
        EXPECT_GE(route.amount, -30.24f);
        EXPECT_LE(route.amount, 47.84f);
        if (route.target == 4001) {
            ++to4001;
            lowest = std::min(lowest, route.amount);
            highest = std::max(highest, route.amount);
        }
    }
    // More than half of the later routes target voice slot 4, parameter 1. Those same routes also
    // set both ends of the amount range allowed for all later routes.
    EXPECT_GT(to4001 * 2, static_cast<int>(laterRoutes.size()));
    EXPECT_FLOAT_EQ(lowest, -30.24f);
    EXPECT_FLOAT_EQ(highest, 47.84f);
}

TEST_F(EmbeddedSongTest, ArrangementAndNotesHoldTheStatedFacts) {
    // Exact float comparisons hold here because both values come straight from the tables.
    EXPECT_EQ(song.songTempo, 230.0f);
    EXPECT_EQ(song.silenceThreshold, 5e-05f);
    ASSERT_EQ(song.positionCount, kPositions);
    ASSERT_EQ(song.patternCount, kPatterns);
    // 55 positions of 64 rows each give 3520 rows.
    EXPECT_EQ(song.rowCount(), 3520);
    TableCursor lengths(song.orderLengths);
    for (int s = 0; s < kPositions; ++s) {
        EXPECT_EQ(lengths.u16(), 64);
    }
    // Pattern 0 has no events, so a track that plays pattern 0 at a position is silent there.
    EXPECT_TRUE(patterns[0].empty());
    int events = 0, minKey = 999, maxKey = -999, minVelocity = 999, maxVelocity = -999;
    int minLength = 999, maxLength = -1, minDelta = 999, maxDelta = -1;
    for (const auto& pattern : patterns) {
        for (const Note& note : pattern) {
            ++events;
            // A parameter change would carry key -1 and spoil the minimum key, so it ends the test
            // here.
            ASSERT_LT(note.delta, 256) << "all events are notes";
            minKey = std::min(minKey, note.key), maxKey = std::max(maxKey, note.key);
            minVelocity = std::min(minVelocity, note.velocity),
            maxVelocity = std::max(maxVelocity, note.velocity);
            minLength = std::min(minLength, note.length), maxLength = std::max(maxLength, note.length);
            minDelta = std::min(minDelta, note.delta), maxDelta = std::max(maxDelta, note.delta);
        }
    }
    EXPECT_EQ(events, kEvents);
    EXPECT_EQ(song.noteKeys.size(), static_cast<std::size_t>(kEvents));
    EXPECT_EQ(std::make_pair(minKey, maxKey), std::make_pair(4, 86));
    EXPECT_EQ(std::make_pair(minVelocity, maxVelocity), std::make_pair(5, 127));
    EXPECT_EQ(std::make_pair(minLength, maxLength), std::make_pair(1, 48));
    EXPECT_EQ(std::make_pair(minDelta, maxDelta), std::make_pair(0, 52));

    // Pattern 1 is the lead's pattern. Its first five notes are checked exactly, along with its
    // length.
    ASSERT_EQ(patterns[1].size(), 19u);
    const Note opening[] = {
        {0, 62, 111, 6}, {6, 64, 113, 2}, {2, 71, 107, 2}, {4, 64, 117, 2}, {2, 62, 115, 2}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(patterns[1][i].delta, opening[i].delta);
        EXPECT_EQ(patterns[1][i].key, opening[i].key);
        EXPECT_EQ(patterns[1][i].velocity, opening[i].velocity);
        EXPECT_EQ(patterns[1][i].length, opening[i].length);
    }
    ASSERT_EQ(patterns[2].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Pattern 2's first three notes repeat pattern 1's keys, deltas and lengths; velocities
        // are not compared.
        EXPECT_EQ(patterns[2][i].key, patterns[1][i].key);
        EXPECT_EQ(patterns[2][i].delta, patterns[1][i].delta);
        EXPECT_EQ(patterns[2][i].length, patterns[1][i].length);
    }
    // Deltas of 0 put a note on the same row as the note before it, so each pair sounds together.
    const Note chords[] = {{0, 57, 117, 2}, {0, 52, 107, 2}, {8, 57, 107, 2}, {0, 52, 107, 2}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(patterns[3][i].delta, chords[i].delta);
        EXPECT_EQ(patterns[3][i].key, chords[i].key);
        EXPECT_EQ(patterns[3][i].velocity, chords[i].velocity);
        EXPECT_EQ(patterns[3][i].length, chords[i].length);
    }

    const std::vector<int> lead = orderOf(song, 0);
    for (int s = 0; s < kPositions; ++s) {
        // The lead plays pattern 1 at positions 0 to 53 and pattern 2 at the last position, 54.
        EXPECT_EQ(lead[s], s < 54 ? 1 : 2) << s;
    }
    const std::vector<int> solo = orderOf(song, 13);
    for (int s = 0; s < kPositions; ++s) {
        // Track 13 plays pattern 17 only at position 29; everywhere else it plays the empty
        // pattern 0.
        EXPECT_EQ(solo[s], s == 29 ? 17 : 0) << s;
    }

    // Per track row: at most two note-ons and two note-offs, reached somewhere; track 13 plays
    // rows 1856..1906 and releases last in row 1909; the song's last note-off is row 3484.
    int peakOns = 0, peakOffs = 0, lastOff = -1;
    for (int t = 0; t < kTrackCount; ++t) {
        std::map<int, int> ons, offs;
        const std::vector<int> order = orderOf(song, t);
        for (int s = 0; s < kPositions; ++s) {
            // Each position starts at its own row and deltas add up from there; no count carries
            // over between positions. Track 13's first note-on, at position 29, is at 29 × 64 =
            // 1856.
            int row = s * 64;
            for (const Note& note : patterns[order[s]]) {
                row += note.delta;
                ++ons[row];
                // A note-off lands at its start row plus its length. It can therefore fall in a
                // later position, or past row 3520.
                ++offs[row + note.length];
            }
        }
        for (const auto& [row, count] : ons) {
            peakOns = std::max(peakOns, count);
        }
        for (const auto& [row, count] : offs) {
            peakOffs = std::max(peakOffs, count);
        }
        if (!offs.empty()) {
            lastOff = std::max(lastOff, offs.rbegin()->first);
        }
        if (t == 13) {
            ASSERT_FALSE(ons.empty());
            EXPECT_EQ(ons.begin()->first, 1856);
            EXPECT_EQ(ons.rbegin()->first, 1906);
            EXPECT_EQ(offs.rbegin()->first, 1909);
        }
    }
    EXPECT_EQ(peakOns, 2);
    EXPECT_EQ(peakOffs, 2);
    EXPECT_EQ(lastOff, 3484);
}

// Renders the whole song (about 20 s of work on one core): the tail ends a few seconds after the
// last note-off, every track is heard, nothing clips and the level is in a sensible range. It runs
// only when TONEGRAPH_RENDER_SONG is set (the song target), being too slow for every test pass.
TEST(EmbeddedSongRender, EndsCleanlyWithEveryTrackHeard) {
    // Without the variable the test is skipped, not failed.
    if (std::getenv("TONEGRAPH_RENDER_SONG") == nullptr) {
        GTEST_SKIP() << "set TONEGRAPH_RENDER_SONG=1 to render the whole song";
    }
    Synth synth(embeddedSong());
    std::array<float, kTrackCount> loudest{};
    long long samples = 0, clipped = 0;
    double sumSquares = 0.0;
    long long blocks = 0;
    // Each renderMix call is read as 256 frames per channel, both here and in the song length
    // computed below.
    constexpr int kFrames = 256;
    while (synth.isRunning()) {
        synth.renderMix();
        ++blocks;
        const SignalBuffer& mix = synth.master();
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < kFrames; ++i) {
                // The mix is scaled to the output's full scale of 1 before clipping and RMS are
                // measured.
                const float x = mix.channel[c][i] * Synth::kOutputScale;
                clipped += std::fabs(x) >= 1.0f ? 1 : 0;
                sumSquares += static_cast<double>(x) * x;
                ++samples;
            }
        }
        for (int t = 0; t < kTrackCount; ++t) {
            // Only the peak of each track's outputLevel, sampled once per block, is kept.
            loudest[t] = std::max(loudest[t], synth.instrument(t).outputLevel);
        }
    }
    // Row length in seconds works out to 1 / (230 × 0.06666667), about 0.0652 s. The 3520 rows
    // then last about 229.6 s, and row 3484 ends about 227.2 s in.
    const double rowSeconds = 44100.0 / (230.0 * 0.06666667) / 44100.0;
    const double endSeconds = static_cast<double>(blocks) * kFrames / 44100.0;
    const double lastNoteOff = 3484 * rowSeconds;
    EXPECT_GT(endSeconds, 3520 * rowSeconds) << "the rows run to the end";
    // The rendering must run at least half a second past the last note-off, and must end within
    // ten seconds of it.
    EXPECT_GT(endSeconds, lastNoteOff + 0.5) << "release tails follow the last note-off";
    EXPECT_LT(endSeconds, lastNoteOff + 10.0) << "every tail dies within a few seconds";
    std::printf("loudest output level per track:");
    for (float level : loudest) {
        std::printf(" %.3f", static_cast<double>(level));
    }
    std::printf("\nsong length %.2f s, mix RMS %.1f dBFS\n", endSeconds,
                10.0 * std::log10(sumSquares / static_cast<double>(samples)));
    for (int t = 0; t < kTrackCount; ++t) {
        EXPECT_GT(loudest[t], 0.01f) << "track " << t << " is never heard";
    }
    // Clipped samples may make up at most one in 10000 of all samples, counting both channels.
    EXPECT_LT(static_cast<double>(clipped), samples * 1e-4);
    const double rmsDb = 10.0 * std::log10(sumSquares / static_cast<double>(samples));
    EXPECT_GT(rmsDb, -30.0);
    EXPECT_LT(rmsDb, -10.0);
}

#ifdef TONEGRAPH_LOUDNESS
// Interleaves a stereo buffer at the output's scale (full scale 1) for the loudness meters.
void addScaled(LoudnessMeter& meter, const SignalBuffer& buffer, std::vector<float>& scratch) {
    // Interleaved output takes two floats per frame.
    scratch.resize(2 * static_cast<std::size_t>(buffer.length));
    for (int i = 0; i < buffer.length; ++i) {
        for (int c = 0; c < 2; ++c) {
            // A mono buffer feeds its only channel into both interleaved channels.
            const float* samples = buffer.channel[buffer.channelCount > 1 ? c : 0];
            scratch[2 * static_cast<std::size_t>(i) + static_cast<std::size_t>(c)] =
                samples[i] * Synth::kOutputScale;
        }
    }
    // The meter is given the frame count, not the float count.
    meter.add(scratch.data(), static_cast<std::size_t>(buffer.length));
}

// The mix measured as a listener hears it (BS.1770 loudness): the level and peaks of a mastered
// song, every part of it within reach of the loudest, the drums and the tunes in balance in the
// grooves, and nothing that vanishes when the mix is summed to mono.
TEST(EmbeddedSongRender, MeetsItsMixTargets) {
    if (std::getenv("TONEGRAPH_RENDER_SONG") == nullptr) {
        GTEST_SKIP() << "set TONEGRAPH_RENDER_SONG=1 to render the whole song";
    }
    // Track numbers of the stems whose balance is checked.
    enum Track { Lead = 0, Kick = 2, Snare = 3, Hats = 5, CounterMelody = 8, Shaker = 11 };
    constexpr int kRowsPerPosition = 64;
    // Order positions of the grooves: main A and B (8-23) and the return (34-45).
    auto inGroove = [](int position) {
        // Positions 8 to 23 and 34 to 45, inclusive.
        return (position >= 8 && position <= 23) || (position >= 34 && position <= 45);
    };

    Synth synth(embeddedSong());
    LoudnessMeter mix;
    // Sections of one order position each (rows per frame times 64), measured block by block.
    mix.measureSections(synth.rowFrames(), kRowsPerPosition, kBlockFrames);
    LoudnessMeter grooveMix;
    std::vector<LoudnessMeter> stems(kTrackCount);
    std::vector<LoudnessMeter> grooveStems(kTrackCount);
    std::vector<float> scratch;
    long long clipped = 0;
    while (synth.isRunning()) {
        synth.renderMix();
        const SignalBuffer& master = synth.master();
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < kBlockFrames; ++i) {
                // Unlike the first render test, this test allows no clipped sample at all.
                clipped += std::fabs(master.channel[c][i] * Synth::kOutputScale) >= 1.0f ? 1 : 0;
            }
        }
        addScaled(mix, master, scratch);
        // The row is read after the block is rendered. Blocks past the last row, in the tail,
        // never count as groove.
        const bool groove = synth.row() < synth.rowCount() && inGroove(synth.row() / kRowsPerPosition);
        if (groove) {
            addScaled(grooveMix, master, scratch);
        }
        for (int t = 0; t < kTrackCount; ++t) {
            addScaled(stems[static_cast<std::size_t>(t)], synth.stem(t), scratch);
            if (groove) {
                addScaled(grooveStems[static_cast<std::size_t>(t)], synth.stem(t), scratch);
            }
        }
    }

    std::printf("mix: %s\n", loudnessSummary(mix).c_str());
    EXPECT_NEAR(mix.integrated(), -16.0, 1.0) << "integrated loudness, LUFS";
    EXPECT_LE(mix.truePeak(), -1.0) << "true peak, dBTP";
    EXPECT_EQ(clipped, 0);
    EXPECT_LE(mix.monoLoss(), 1.5) << "what the mix loses in mono, dB";

    // Every order position of the song (the tail after the last row aside) within 10 LU of the
    // loudest.
    std::vector<LoudnessSection> positions = mix.sections();
    // The section count is cut to the song's 55 positions, so the fading tail cannot set or fail
    // the 10 LU rule.
    const auto songPositions = static_cast<std::size_t>(synth.rowCount() / kRowsPerPosition);
    ASSERT_GE(positions.size(), songPositions);
    positions.resize(songPositions);
    // Starts at minus infinity, so the first section's loudness always becomes the maximum.
    double loudest = -INFINITY;
    for (const LoudnessSection& position : positions) {
        loudest = std::max(loudest, position.loudness);
    }
    for (std::size_t p = 0; p < positions.size(); ++p) {
        EXPECT_GE(positions[p].loudness, loudest - 10.0) << "order position " << p;
    }

    // The balance in the grooves.
    auto groove = [&](int track) { return grooveStems[static_cast<std::size_t>(track)].integrated(); };
    std::printf("grooves: mix %.1f, kick %.1f, snare %.1f, lead %.1f, counter melody %.1f, hats %.1f, "
                "shaker %.1f LUFS\n",
                grooveMix.integrated(), groove(Kick), groove(Snare), groove(Lead), groove(CounterMelody),
                groove(Hats), groove(Shaker));
    // Snare, lead and counter melody are each compared with the kick in both directions. Hats and
    // shaker have only a floor below the whole groove mix.
    EXPECT_LE(std::fabs(groove(Snare) - groove(Kick)), 6.0) << "snare against kick";
    EXPECT_LE(std::fabs(groove(Lead) - groove(Kick)), 8.0) << "ostinato against kick";
    EXPECT_LE(std::fabs(groove(CounterMelody) - groove(Kick)), 8.0) << "counter melody against kick";
    EXPECT_GE(groove(Hats), grooveMix.integrated() - 18.0) << "hats against the mix";
    EXPECT_GE(groove(Shaker), grooveMix.integrated() - 18.0) << "shaker against the mix";

    // No stem loses much when summed to mono.
    for (int t = 0; t < kTrackCount; ++t) {
        // Each track alone may lose at most 3 dB when summed to mono, twice what the full mix may
        // lose.
        EXPECT_LE(stems[static_cast<std::size_t>(t)].monoLoss(), 3.0) << "track " << t << " in mono, dB";
    }
}
#endif

} // namespace
} // namespace tonegraph
