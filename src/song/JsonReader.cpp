#include "song/JsonReader.h"

#include <iterator>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace tonegraph {

namespace {

using nlohmann::json;

// Reads the text one character at a time for the parser and remembers where the last character
// read lies, so that the document builder knows where in the text each key ended.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** lastRead) noexcept : at(at), lastRead(lastRead) {}

    reference operator*() const noexcept {
        *lastRead = at;
        return *at;
    }
    TrackingIterator& operator++() noexcept {
        ++at;
        return *this;
    }
    TrackingIterator operator++(int) noexcept {
        TrackingIterator before = *this;
        ++at;
        return before;
    }
    // (C++20 derives != from it.)
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) noexcept {
        return a.at == b.at;
    }

private:
    const char* at;
    const char** lastRead;
};

// Builds the document from the parser's events, as the library's own builder does, and adds the
// checks and the places of faults.
class DocumentBuilder {
public:
    DocumentBuilder(std::string_view text, const char* const* lastRead, const JsonLimits& limits, json& root)
        : text(text), lastRead(lastRead), limits(limits), root(root) {}

    const std::string& message() const noexcept { return fault; }

    bool null() { return addValue(json(nullptr)); }
    bool boolean(bool value) { return addValue(json(value)); }
    bool number_integer(json::number_integer_t value) { return addValue(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return addValue(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return addValue(json(value)); }
    bool string(json::string_t& value) { return addValue(json(std::move(value))); }
    bool binary(json::binary_t&) { return refuse(currentOffset(), "binary values are not JSON"); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() {
        frames.pop_back();
        return true;
    }
    bool end_array() {
        frames.pop_back();
        return true;
    }

    bool key(json::string_t& name) {
        Frame& frame = frames.back();
        const std::size_t offset = keyStart();
        const auto [first, added] = frame.keyOffsets.try_emplace(name, offset);
        frame.key = name;
        if (!added) {
            const auto [line, column] = lineAndColumn(first->second);
            std::ostringstream what;
            what << "\"" << name << "\" appears twice in one object (first at line " << line << ", column "
                 << column << ")";
            return refuse(offset, what.str());
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) {
        if (error.id == 406) {
            // A number beyond double range: the parser stands just after it.
            const std::size_t start = position >= token.size() ? position - token.size() : 0;
            return refuse(start, "the number " + token + " is too large");
        }
        // The library's text names the line and column; its "[json.exception...] " prefix goes.
        std::string what = error.what();
        const auto at = what.find("parse error");
        fault = "not valid JSON: " + (at == std::string::npos ? what : what.substr(at));
        return false;
    }

private:
    struct Frame {
        json* container = nullptr;
        std::string key;                               // objects: the key of the value being read
        std::map<std::string, std::size_t> keyOffsets; // objects: where each key starts
    };

    bool addValue(json&& value) {
        json* slot = nullptr;
        if (!claimSlot(slot)) {
            return false;
        }
        *slot = std::move(value);
        return true;
    }

    bool open(json&& container) {
        if (frames.size() >= limits.maxDepth) {
            std::ostringstream what;
            what << "lists and objects are nested more than " << limits.maxDepth << " deep";
            return refuse(currentOffset(), what.str());
        }
        json* slot = nullptr;
        if (!claimSlot(slot)) {
            return false;
        }
        *slot = std::move(container);
        frames.push_back(Frame{slot, {}, {}});
        return true;
    }

    // The place in the document where the next value goes. Containers are kept by address while
    // open: an array only grows after the child that is open inside it has been closed, and the
    // elements of an object never move.
    bool claimSlot(json*& slot) {
        if (++values > limits.maxValues) {
            std::ostringstream what;
            what << "more than " << limits.maxValues << " values; no song needs that many";
            return refuse(currentOffset(), what.str());
        }
        if (frames.empty()) {
            slot = &root;
            return true;
        }
        Frame& frame = frames.back();
        if (frame.container->is_array()) {
            frame.container->push_back(nullptr);
            slot = &frame.container->back();
        } else {
            slot = &(*frame.container)[frame.key];
        }
        return true;
    }

    std::size_t currentOffset() const noexcept {
        return *lastRead != nullptr ? static_cast<std::size_t>(*lastRead - text.data()) : 0;
    }

    // The opening quote of the key the parser has just read: the last character read is its closing
    // quote; the opening one is the nearest quote before it that no backslash escapes.
    std::size_t keyStart() const noexcept {
        std::size_t at = currentOffset();
        while (at > 0) {
            --at;
            if (text[at] != '"') {
                continue;
            }
            std::size_t backslashes = 0;
            while (backslashes < at && text[at - 1 - backslashes] == '\\') {
                ++backslashes;
            }
            if (backslashes % 2 == 0) {
                return at;
            }
        }
        return 0;
    }

    std::pair<std::size_t, std::size_t> lineAndColumn(std::size_t offset) const noexcept {
        std::size_t line = 1;
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
        }
        return {line, offset - lineStart + 1};
    }

    // The field being read, e.g. tracks[3].voiceAudio[0].parameters[2]. The innermost array's index
    // is that of the value not yet added; an outer array's is that of its open child, its last.
    std::string fieldPath() const {
        std::ostringstream path;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            const json& container = *frames[f].container;
            if (container.is_array()) {
                const std::size_t size = container.size();
                path << "[" << (f + 1 == frames.size() ? size : size - 1) << "]";
            } else if (!frames[f].key.empty()) {
                path << (path.tellp() > 0 ? "." : "") << frames[f].key;
            }
        }
        return path.str();
    }

    bool refuse(std::size_t offset, const std::string& what) {
        const auto [line, column] = lineAndColumn(offset);
        std::ostringstream message;
        message << "line " << line << ", column " << column;
        const std::string path = fieldPath();
        if (!path.empty()) {
            message << ", " << path;
        }
        message << ": " << what;
        fault = message.str();
        return false;
    }

    std::string_view text;
    const char* const* lastRead;
    const JsonLimits& limits;
    json& root;
    std::vector<Frame> frames;
    std::size_t values = 0;
    std::string fault;
};

} // namespace

bool readJson(std::string_view text, json& document, std::string& error, const JsonLimits& limits) {
    const char* lastRead = nullptr;
    json result;
    DocumentBuilder builder(text, &lastRead, limits, result);
    const TrackingIterator first(text.data(), &lastRead);
    const TrackingIterator last(text.data() + text.size(), &lastRead);
    if (!json::sax_parse(first, last, &builder)) {
        error = builder.message();
        return false;
    }
    document = std::move(result);
    return true;
}

} // namespace tonegraph
