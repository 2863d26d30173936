// A libFuzzer target for song files: any text is encoded and checked; a song that passes the check
// is built and played for a moment. Nothing may crash, hang or read outside its memory.
//
// Mutation is structure-aware: an input that is JSON is changed as a song's author (or a broken
// program) would change it, in its numbers and list lengths, and written back as JSON; one in eight
// mutations, and every input that is not JSON, goes to libFuzzer's byte-level mutator instead.
// Changes to the numbers take the values where the format's limits lie (8, 16 and 32-bit edges,
// table sizes, huge and tiny reals); a list changes its length together with every other list of
// the same length, so that parallel lists (the order lengths and each track's order) stay in step
// and the change reaches the checks behind the first length comparison.
#include "song/SongFile.h"
#include "song/SongValidator.h"
#include "song/Synth.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using nlohmann::json;
using Random = std::minstd_rand;

// Values at the edges of the format: counts, slots, 8/16/32-bit limits, rows of a song, tempo
// limits and reals that overflow a float or underflow to nothing.
const double kEdgeValues[] = {0,
                              1,
                              -1,
                              2,
                              3,
                              4,
                              7,
                              10,
                              11,
                              13,
                              14,
                              15,
                              16,
                              28,
                              29,
                              31,
                              32,
                              33,
                              44,
                              64,
                              99,
                              100,
                              127,
                              128,
                              129,
                              254,
                              255,
                              256,
                              257,
                              3519,
                              3520,
                              3521,
                              7040,
                              32767,
                              32768,
                              32769,
                              65279,
                              65280,
                              65535,
                              65536,
                              2147483647.0,
                              2147483648.0,
                              4294967295.0,
                              4294967296.0,
                              -2147483648.0,
                              -129,
                              0.5,
                              -0.5,
                              19.9,
                              20,
                              230,
                              2583.98,
                              2600,
                              1e-30,
                              1e-45,
                              1e30,
                              3.4e38,
                              3.5e38,
                              1e300,
                              -1e300};

// List lengths worth trying beside small changes of the present one.
const std::size_t kEdgeLengths[] = {0,   1,    2,    13,    14,    15,    255,  256,
                                    257, 3520, 3521, 32768, 32769, 65535, 65536};

template <typename T, std::size_t N> const T& pick(const T (&values)[N], Random& random) {
    return values[random() % N];
}

// Numbers and lists of a document, grouped by their place with the indices left out
// ("tracks[].voiceAudio[].parameters[]"), so that a rare kind of place is chosen as often as a
// common one.
struct Places {
    std::map<std::string, std::vector<json*>> numbers;
    std::map<std::string, std::vector<json*>> lists;
    // Lists of plain values that stand in parallel: at a place where every list has the same
    // length (each track's order list, the order lengths), by that length, with the depth of their
    // place. They change length in step; being flat, none holds another.
    struct ParallelList {
        json* list;
        std::size_t depth;
    };
    std::map<std::size_t, std::vector<ParallelList>> parallelByLength;

    void findParallelLists() {
        for (auto& [path, group] : lists) {
            const std::size_t length = group.front()->size();
            const bool parallel = std::all_of(group.begin(), group.end(), [&](const json* list) {
                return list->size() == length && std::none_of(list->begin(), list->end(), [](const json& e) {
                           return e.is_structured();
                       });
            });
            if (parallel) {
                const auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '.'));
                for (json* list : group) {
                    parallelByLength[length].push_back({list, depth});
                }
            }
        }
        for (auto& [length, same] : parallelByLength) {
            std::stable_sort(same.begin(), same.end(),
                             [](const ParallelList& a, const ParallelList& b) { return a.depth < b.depth; });
        }
    }

    void collect(json& value, const std::string& path) {
        if (value.is_number()) {
            numbers[path].push_back(&value);
        } else if (value.is_array()) {
            lists[path].push_back(&value);
            // Built once per list, and the numbers of a long list filed under it in one look-up.
            const std::string elementPath = path + "[]";
            std::vector<json*>* elementNumbers = nullptr;
            for (json& element : value) {
                if (!element.is_number()) {
                    collect(element, elementPath);
                    continue;
                }
                if (elementNumbers == nullptr) {
                    elementNumbers = &numbers[elementPath];
                }
                elementNumbers->push_back(&element);
            }
        } else if (value.is_object()) {
            for (auto& [key, element] : value.items()) {
                collect(element, path + "." + key);
            }
        }
    }
};

template <typename Group> json* pickFrom(const Group& groups, Random& random) {
    if (groups.empty()) {
        return nullptr;
    }
    auto group = groups.begin();
    std::advance(group, static_cast<long>(random() % groups.size()));
    return group->second[random() % group->second.size()];
}

json edgeValue(const json& old, Random& random) {
    switch (random() % 4) {
    case 0:
        return old.is_number() ? old.get<double>() + (random() % 2 == 0 ? 1.0 : -1.0) : 0.0;
    case 1:
        return static_cast<double>(random() % 300);
    default: {
        const double value = pick(kEdgeValues, random);
        // Whole numbers stay integers in the text, as an author writes them.
        if (value >= -9.2e18 && value <= 9.2e18 &&
            value == static_cast<double>(static_cast<long long>(value))) {
            return static_cast<long long>(value);
        }
        return value;
    }
    }
}

// About how many bytes of text one more element of list adds.
std::size_t elementBytes(const json& list) {
    return list.empty() ? 2 : list.back().dump().size() + 1;
}

// The lists that change length with list when it is resized to length: itself, and, when it stands
// in parallel with others at its own level or one apart, as many of them as the input's size limit
// allows, the shallowest places first. Empty when list alone does not fit, or, with wholeGroup,
// when not all of them fit.
std::vector<json*> listsInStep(Places& places, json& list, std::size_t length, std::size_t maxSize,
                               bool wholeGroup = false) {
    const std::size_t added = length > list.size() ? length - list.size() : 0;
    std::size_t bytes = added * elementBytes(list);
    if (bytes > maxSize) {
        return {};
    }
    std::vector<json*> lists = {&list};
    const auto& parallel = places.parallelByLength[list.size()];
    const auto self =
        std::find_if(parallel.begin(), parallel.end(), [&](const auto& p) { return p.list == &list; });
    if (self == parallel.end()) {
        return lists;
    }
    for (const auto& other : parallel) {
        // Lists one level apart or on the same level (the order lengths and each track's order)
        // belong together; a module's parameters three levels down only share the count by chance.
        const std::size_t apart =
            other.depth > self->depth ? other.depth - self->depth : self->depth - other.depth;
        if (other.list != &list && apart <= 1) {
            bytes += added * elementBytes(*other.list);
            if (bytes > maxSize) {
                if (wholeGroup) {
                    return {};
                }
                break;
            }
            lists.push_back(other.list);
        }
    }
    return lists;
}

// Resizes the lists (the first is the one chosen) to length; new elements repeat each list's last
// one, except in the chosen list, where they may take one edge value throughout.
void resizeInStep(const std::vector<json*>& lists, std::size_t length, Random& random) {
    json& chosen = *lists.front();
    const bool fill = random() % 2 == 0 && !chosen.empty() && chosen.back().is_number();
    const json filler = fill ? edgeValue(chosen.back(), random) : json();
    for (json* each : lists) {
        json& list = *each;
        if (length < list.size()) {
            list.erase(list.begin() + static_cast<long>(length), list.end());
            continue;
        }
        const json last = list.empty() ? json(0) : list.back();
        while (list.size() < length) {
            list.push_back(each == &chosen && fill ? filler : last);
        }
    }
}

// Stretches a list of plain numbers in both directions at once: to one of the largest lengths a
// table count allows, every element at one of the largest values an integer field holds. This is
// how sums and products that pass a 32-bit count are reached.
void maxOut(Places& places, Random& random, std::size_t maxSize) {
    if (places.parallelByLength.empty()) {
        return;
    }
    std::map<std::string, std::vector<json*>> flatNumbers;
    for (auto& [path, lists] : places.lists) {
        for (json* list : lists) {
            if (!list->empty() && list->front().is_number() &&
                std::none_of(list->begin(), list->end(), [](const json& e) { return e.is_structured(); })) {
                flatNumbers[path].push_back(list);
            }
        }
    }
    // Lists of one length on two levels are a table with its header: each track's order and the
    // order lengths that say how long each position lasts. Half the time the header (the
    // shallowest list) is chosen: its entries are counts, which add up and multiply.
    json* list = nullptr;
    if (random() % 2 == 0) {
        std::vector<const std::vector<Places::ParallelList>*> tables;
        for (const auto& [length, same] : places.parallelByLength) {
            if (length > 0 && same.front().depth < same.back().depth &&
                same.front().list->front().is_number()) {
                tables.push_back(&same);
            }
        }
        if (!tables.empty()) {
            const auto& table = *tables[random() % tables.size()];
            const auto headers = static_cast<std::size_t>(
                std::count_if(table.begin(), table.end(),
                              [&](const Places::ParallelList& p) { return p.depth == table.front().depth; }));
            list = table[random() % headers].list;
        }
    }
    if (list == nullptr) {
        list = pickFrom(flatNumbers, random);
    }
    if (list == nullptr) {
        return;
    }
    // Just past 2^8 and 2^15 entries, the most a 16-bit count holds; the most an 8-bit, a 16-bit and a
    // signed 32-bit field holds. A length for which the lists in step do not all fit gives way to
    // the next smaller one (the first length comparison would refuse them otherwise).
    static const std::size_t kLargeLengths[] = {256, 32769, 65535};
    static const long long kLargeValues[] = {255, 65535, 2147483647LL};
    std::vector<json*> lists;
    std::size_t length = 0;
    for (std::size_t i = 1 + random() % std::size(kLargeLengths); i-- > 0 && lists.empty();) {
        length = kLargeLengths[i];
        // Room for the chosen list's large values too.
        lists = listsInStep(places, *list, length, maxSize - std::min(maxSize, 12 * length), true);
    }
    if (lists.empty()) {
        return;
    }
    resizeInStep(lists, length, random);
    const long long value = pick(kLargeValues, random);
    for (json& element : *list) {
        element = value;
    }
}

void mutateOnce(json& document, Random& random, std::size_t maxSize) {
    Places places;
    places.collect(document, "");
    places.findParallelLists();
    switch (random() % 7) {
    case 5:
        maxOut(places, random, maxSize);
        break;
    case 0:
    case 1:
        if (json* number = pickFrom(places.numbers, random)) {
            *number = edgeValue(*number, random);
        }
        break;
    case 2: {
        // One edge value for every number of a list.
        json* list = pickFrom(places.lists, random);
        if (list != nullptr && !list->empty()) {
            const json value = edgeValue(list->front(), random);
            for (json& element : *list) {
                if (element.is_number()) {
                    element = value;
                }
            }
        }
        break;
    }
    case 3:
    case 4: {
        json* list = pickFrom(places.lists, random);
        if (list == nullptr) {
            break;
        }
        const std::size_t old = list->size();
        std::size_t length = random() % 2 == 0 ? pick(kEdgeLengths, random) : old + random() % 5;
        length = random() % 5 == 0 && old > 0 ? old - 1 : length;
        // A list that cannot fit the input's size limit is not tried.
        const std::vector<json*> lists = listsInStep(places, *list, length, maxSize);
        if (!lists.empty()) {
            resizeInStep(lists, length, random);
        }
        break;
    }
    default: {
        // A field goes missing, or an element is copied to the end of its list.
        json* list = pickFrom(places.lists, random);
        if (random() % 2 == 0 && document.is_object() && !document.empty()) {
            json* holder = &document;
            if (list != nullptr && !list->empty() && list->front().is_object() && !list->front().empty()) {
                holder = &(*list)[random() % list->size()];
            }
            if (holder->is_object() && !holder->empty()) {
                auto field = holder->begin();
                std::advance(field, static_cast<long>(random() % holder->size()));
                holder->erase(field.key());
            }
        } else if (list != nullptr && !list->empty()) {
            list->push_back((*list)[random() % list->size()]);
        }
        break;
    }
    }
}

// Blocks played of a song that passes the check: 93 ms of sound, enough for the first notes to
// start every module; the real song's build and first blocks cost a tenth of a second each under
// the sanitizers, and more would starve the search.
constexpr int kBlocksPlayed = 16;

// The largest input that is kept in the corpus although the loader refuses it: twice the real song.
constexpr std::size_t kLargestKeptRefusal = 256 * 1024;

} // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    Random random(seed);
    json document = json::parse(data, data + size, nullptr, false, true); // comments skipped
    if (random() % 8 == 0 || document.is_discarded()) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    const int rounds = 1 + static_cast<int>(random() % 3);
    for (int r = 0; r < rounds; ++r) {
        mutateOnce(document, random, maxSize);
    }
    const std::string text = document.dump();
    if (text.size() > maxSize) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    std::memcpy(data, text.data(), text.size());
    return text.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tonegraph::SongBuffers song;
    std::string error;
    // A refused input far larger than a real song is tried but not kept for more mutations: the
    // corpus would fill with megabyte inputs that take a quarter of a second each and explore
    // nothing a small one does not (returning -1 tells libFuzzer so).
    const int refused = size > kLargestKeptRefusal ? -1 : 0;
    if (!tonegraph::encodeSongJson(text, song, error)) {
        return refused;
    }
    if (!tonegraph::validateSong(song.tables()).empty()) {
        return refused;
    }
    tonegraph::Synth synth(song.tables());
    std::int16_t frames[tonegraph::kBlockFrames * 2];
    for (int block = 0; block < kBlocksPlayed && synth.isRunning(); ++block) {
        synth.renderBlock(frames);
    }
    return 0;
}
