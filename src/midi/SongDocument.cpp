/*
 * Keeps a song file both as encoded tables and as an ordered JSON document in numeric form. load
 * reads the text and passes it to parse. parse keeps the JSON only after the encoder and the song
 * check accept it, translating a readable file to numeric form and remembering that it was
 * readable. trackName and moduleAt look things up in the kept document. withScore copies the
 * document, replaces tempo, order lengths, order lists and patterns, writes the text in the form
 * the file had, and runs the encoder and the check on that text again.
 */
#include "midi/SongDocument.h"

#include "engine/Event.h"
#include "engine/ModuleFactory.h"
#include "song/ReadableSong.h"
#include "song/ReadableWriter.h"
#include "song/SongFile.h"
#include "song/SongValidator.h"

#include <charconv>
#include <cstdlib>

namespace tonegraph {

namespace {

// Indexed by the patch kind moduleAt receives, 0 to 2.
const char* const kKindFields[3] = {"voiceAudio", "instrumentAudio", "control"};

// A float as the shortest decimal that reads back as it: -11.905512, not -11.905511856079102.
double shortestDecimal(float value) {
    // to_chars without a precision gives the shortest text that reads back as the same float;
    // parsing that as a double yields a double that prints in those few digits.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    *end = '\0';
    return std::strtod(text, nullptr);
}

} // namespace

bool SongDocument::load(const std::string& path, std::string& error) {
    std::string text;
    // readSongText's message is passed on unchanged; parse messages get the path prefixed here.
    if (!readSongText(path, text, error)) {
        return false;
    }
    std::string message;
    if (!parse(text, message)) {
        error = path + ": " + message;
        return false;
    }
    return true;
}

bool SongDocument::parse(const std::string& text, std::string& error) {
    // The strict reader and the song check first: the document is only read once they pass.
    if (!encodeSongJson(text, buffers, error)) {
        return false;
    }
    error = validateSong(buffers.tables());
    if (!error.empty()) {
        return false;
    }
    // Comments allowed, as in any song file; a readable song is kept as its numeric translation.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, true, true);
    readable = isReadableSong(parsed);
    if (!readable) {
        document = nlohmann::ordered_json::parse(text, nullptr, true, true);
        return true;
    }
    nlohmann::json numeric;
    if (!readableToNumeric(parsed, numeric, error)) {
        return false;
    }
    // Round-tripped through text into ordered_json, so the kept key order is the sorted order of
    // nlohmann::json.
    document = nlohmann::ordered_json::parse(numeric.dump());
    return true;
}

std::string SongDocument::trackName(int track) const {
    // track must index an existing entry of "tracks" in the kept document.
    const auto& entry = document["tracks"][static_cast<std::size_t>(track)];
    const auto name = entry.find("name");
    return name != entry.end() && name->is_string() ? name->get<std::string>() : std::string();
}

const ModuleKindInfo* SongDocument::moduleAt(int track, int kind, int slot) const {
    if (kind < 0 || kind > 2) {
        return nullptr;
    }
    const auto& entry = document["tracks"][static_cast<std::size_t>(track)];
    const auto list = entry.find(kKindFields[kind]);
    if (list == entry.end()) {
        return nullptr;
    }
    for (const auto& module : *list) {
        // Read as a double so the comparison holds whether the JSON stores the slot as an integer
        // or a float.
        if (module["slot"].get<double>() == slot) {
            // Control patches are split by slot: below kFirstVoiceControlSlot the
            // instrument-control table is searched, otherwise the voice-control table.
            const ModuleTable table = kind == kVoiceAudioPatch        ? ModuleTable::VoiceAudio
                                      : kind == kInstrumentAudioPatch ? ModuleTable::InstrumentAudio
                                      : slot < kFirstVoiceControlSlot ? ModuleTable::InstrumentControl
                                                                      : ModuleTable::VoiceControl;
            return findModuleKind(table, static_cast<int>(module["type"].get<double>()));
        }
    }
    return nullptr;
}

bool SongDocument::withScore(const Score& score, const Arrangement& arrangement, std::string& text,
                             std::string& error) const {
    using Json = nlohmann::ordered_json;
    // Works on a copy, so the document is unchanged and withScore can be called again with another
    // score.
    Json result = document;
    result["tempo"] = score.tempo;
    result["orderLengths"] = arrangement.orderLengths;
    for (int t = 0; t < kTrackCount; ++t) {
        result["tracks"][static_cast<std::size_t>(t)]["order"] =
            arrangement.orders[static_cast<std::size_t>(t)];
    }
    Json patterns = Json::array();
    for (const auto& pattern : arrangement.patterns) {
        Json events = Json::array();
        for (const PatternEvent& event : pattern) {
            if (event.change) {
                events.push_back({{"delta", event.delta},
                                  {"address", event.address},
                                  {"value", shortestDecimal(event.value)}});
            } else {
                events.push_back({{"delta", event.delta},
                                  {"key", event.key},
                                  {"velocity", event.velocity},
                                  {"length", event.length}});
            }
        }
        patterns.push_back(std::move(events));
    }
    result["patterns"] = std::move(patterns);
    if (readable) {
        if (!numericToReadableText(nlohmann::json(result), text, error)) {
            return false;
        }
    } else {
        // Numeric form: one-space indentation and a closing newline.
        text = result.dump(1) + "\n";
    }

    // The song it makes must load as any song file does.
    SongBuffers check;
    if (!encodeSongJson(text, check, error)) {
        return false;
    }
    error = validateSong(check.tables());
    return error.empty();
}

} // namespace tonegraph
