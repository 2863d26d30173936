#include "song/JsonReader.h"

#include <charconv>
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

// Walks text that the reader accepted to the place a JSON pointer names, skipping what lies
// before it. Every step checks the end of the text, so text that is not valid JSON ends the walk
// without a place rather than reading past it.
class PlaceFinder {
public:
    explicit PlaceFinder(std::string_view text) noexcept : text(text) {}

    // The offset of the place, or npos.
    std::size_t find(const JsonPlace& place) {
        const std::vector<std::string> tokens = referenceTokens(place.pointer);
        skipSpace();
        std::size_t keyAt = std::string_view::npos;
        for (const std::string& token : tokens) {
            if (at >= text.size()) {
                return std::string_view::npos;
            }
            if (text[at] == '[') {
                if (!enterElement(token)) {
                    return std::string_view::npos;
                }
                keyAt = std::string_view::npos;
            } else if (text[at] == '{') {
                keyAt = enterMember(token);
                if (keyAt == std::string_view::npos) {
                    return std::string_view::npos;
                }
            } else {
                return std::string_view::npos;
            }
        }
        if (place.key && keyAt != std::string_view::npos) {
            return keyAt;
        }
        return at < text.size() ? at : std::string_view::npos;
    }

private:
    static std::vector<std::string> referenceTokens(const json::json_pointer& pointer) {
        const std::string written = pointer.to_string();
        std::vector<std::string> tokens;
        for (std::size_t start = 0; start < written.size();) {
            std::size_t end = written.find('/', start + 1);
            end = end == std::string::npos ? written.size() : end;
            std::string token;
            for (std::size_t i = start + 1; i < end; ++i) {
                if (written[i] == '~' && i + 1 < end) {
                    token += written[++i] == '1' ? '/' : '~';
                } else {
                    token += written[i];
                }
            }
            tokens.push_back(std::move(token));
            start = end;
        }
        return tokens;
    }

    // Past white space and comments.
    void skipSpace() noexcept {
        while (at < text.size()) {
            const char c = text[at];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++at;
            } else if (text.substr(at, 2) == "//") {
                const std::size_t end = text.find('\n', at);
                at = end == std::string_view::npos ? text.size() : end + 1;
            } else if (text.substr(at, 2) == "/*") {
                const std::size_t end = text.find("*/", at + 2);
                at = end == std::string_view::npos ? text.size() : end + 2;
            } else {
                return;
            }
        }
    }

    // From an opening quote past its closing one.
    bool skipString() noexcept {
        for (++at; at < text.size(); ++at) {
            if (text[at] == '\\') {
                ++at;
            } else if (text[at] == '"') {
                ++at;
                return true;
            }
        }
        return false;
    }

    // Past one value of any kind.
    bool skipValue() noexcept {
        skipSpace();
        if (at >= text.size()) {
            return false;
        }
        if (text[at] == '"') {
            return skipString();
        }
        if (text[at] != '[' && text[at] != '{') {
            while (at < text.size() && text.find_first_of(",]} \t\r\n/", at) != at) {
                ++at;
            }
            return true;
        }
        std::size_t depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                if (!skipString()) {
                    return false;
                }
                continue;
            }
            if (c == '/') {
                const std::size_t before = at;
                skipSpace();
                at += at == before ? 1 : 0; // a lone slash: not JSON, but it must not stop the walk
                continue;
            }
            ++at;
            if (c == '[' || c == '{') {
                ++depth;
            } else if ((c == ']' || c == '}') && --depth == 0) {
                return true;
            }
        }
        return false;
    }

    // From a list's opening bracket to its element named by token.
    bool enterElement(const std::string& token) {
        std::size_t index = 0;
        const auto [end, code] = std::from_chars(token.data(), token.data() + token.size(), index);
        if (code != std::errc() || end != token.data() + token.size() || token.empty()) {
            return false;
        }
        ++at;
        for (std::size_t i = 0; i < index; ++i) {
            if (!skipValue()) {
                return false;
            }
            skipSpace();
            if (at >= text.size() || text[at] != ',') {
                return false;
            }
            ++at;
        }
        skipSpace();
        return at < text.size() && text[at] != ']';
    }

    // From an object's opening brace to the value of its member named by token; returns where the
    // member's key starts, or npos.
    std::size_t enterMember(const std::string& token) {
        ++at;
        while (true) {
            skipSpace();
            if (at >= text.size() || text[at] != '"') {
                return std::string_view::npos;
            }
            const std::size_t keyAt = at;
            if (!skipString()) {
                return std::string_view::npos;
            }
            const std::string_view written = text.substr(keyAt, at - keyAt);
            std::string key(written.substr(1, written.size() - 2));
            if (key.find('\\') != std::string::npos) {
                // Escapes: the library decodes the key as the reader did.
                const json decoded = json::parse(written, nullptr, false);
                key = decoded.is_string() ? decoded.get<std::string>() : key;
            }
            skipSpace();
            if (at >= text.size() || text[at] != ':') {
                return std::string_view::npos;
            }
            ++at;
            skipSpace();
            if (key == token) {
                return keyAt;
            }
            if (!skipValue()) {
                return std::string_view::npos;
            }
            skipSpace();
            if (at >= text.size() || text[at] != ',') {
                return std::string_view::npos;
            }
            ++at;
        }
    }

    std::string_view text;
    std::size_t at = 0;
};

} // namespace

bool findJsonPlace(std::string_view text, const JsonPlace& place, std::size_t& line, std::size_t& column) {
    const std::size_t offset = PlaceFinder(text).find(place);
    if (offset == std::string_view::npos) {
        return false;
    }
    line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    column = offset - lineStart + 1;
    return true;
}

std::string describeJsonPlace(std::string_view text, const JsonPlace& place) {
    if (place.pointer.empty()) {
        return {}; // the whole document: its first line says nothing
    }
    std::size_t line = 0;
    std::size_t column = 0;
    if (!findJsonPlace(text, place, line, column)) {
        return {};
    }
    std::ostringstream written;
    written << "line " << line << ", column " << column;
    return written.str();
}

bool readJson(std::string_view text, json& document, std::string& error, const JsonLimits& limits) {
    const char* lastRead = nullptr;
    json result;
    DocumentBuilder builder(text, &lastRead, limits, result);
    const TrackingIterator first(text.data(), &lastRead);
    const TrackingIterator last(text.data() + text.size(), &lastRead);
    if (!json::sax_parse(first, last, &builder, json::input_format_t::json, true, limits.allowComments)) {
        error = builder.message();
        return false;
    }
    document = std::move(result);
    return true;
}

} // namespace tonegraph
