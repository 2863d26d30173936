/*
 * Builds the table that says which song track each MIDI channel plays, and reads user overrides of
 * it. defaultChannelTracks starts from channel c playing track c and swaps the drum channel with a
 * track named "drums". trackChannels reads that default backwards for export. parseChannelMap
 * edits a caller's table in place, one item at a time.
 */
#include "midi/ChannelMap.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tonegraph {

namespace {

std::string lowerCase(std::string text) {
    // Each byte goes through unsigned char because std::tolower is undefined for negative char
    // values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The first track named "drums" (any case), or kNoTrack.
int drumTrack(const TrackNames& names) {
    for (int t = 0; t < kTrackCount; ++t) {
        if (lowerCase(names[static_cast<std::size_t>(t)]) == "drums") {
            return t;
        }
    }
    return kNoTrack;
}

// A whole number low..high and nothing else.
bool wholeNumber(const std::string& text, long low, long high, int& number) {
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // Requiring a leading digit rejects the signs and leading spaces that strtol accepts, and *end
    // must be the terminator, so "7x" fails while "07" gives 7. Text too large clamps to LONG_MAX
    // inside strtol and then fails the high bound.
    if (text.empty() || *end != '\0' || !std::isdigit(static_cast<unsigned char>(text[0])) || parsed < low ||
        parsed > high) {
        return false;
    }
    number = static_cast<int>(parsed);
    return true;
}

} // namespace

ChannelTracks defaultChannelTracks(const TrackNames& names) {
    ChannelTracks tracks;
    for (int c = 0; c < kMidiChannels; ++c) {
        tracks[static_cast<std::size_t>(c)] = c < kTrackCount ? c : kNoTrack;
    }
    const int drums = drumTrack(names);
    // Example: with "drums" on track 2, channel 9 gets track 2 and channel 2 gets track 9, so no
    // track is left without a channel.
    if (drums != kNoTrack && drums != kDrumChannel) {
        std::swap(tracks[kDrumChannel], tracks[static_cast<std::size_t>(drums)]);
    }
    return tracks;
}

std::array<int, kTrackCount> trackChannels(const TrackNames& names) {
    const ChannelTracks tracks = defaultChannelTracks(names);
    // A track that no channel names would keep channel 0 from the zeroed array.
    std::array<int, kTrackCount> channels{};
    for (int c = 0; c < kMidiChannels; ++c) {
        if (tracks[static_cast<std::size_t>(c)] != kNoTrack) {
            channels[static_cast<std::size_t>(tracks[static_cast<std::size_t>(c)])] = c;
        }
    }
    return channels;
}

bool parseChannelMap(const std::string& text, const TrackNames& names, ChannelTracks& tracks,
                     std::string& error) {
    std::size_t at = 0;
    // With at <= size, the text after the last comma is also an item, so empty text or a trailing
    // comma gives an empty item, which fails for lack of '='. A later item for the same channel
    // wins, and the items before an error stay applied.
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        at = comma + 1;
        const std::size_t equals = item.find('=');
        int channel = 0;
        if (equals == std::string::npos || !wholeNumber(item.substr(0, equals), 1, kMidiChannels, channel)) {
            error = "--map: \"" + item + "\" is not CHANNEL=TRACK with a channel 1..16";
            return false;
        }
        const std::string target = item.substr(equals + 1);
        int track = kNoTrack;
        // Digits within 0..kTrackCount-1 are read as a number before any name is tried. Other
        // text, including numbers out of range, is matched against the non-empty names, and the
        // first match wins.
        if (lowerCase(target) != "none" && !wholeNumber(target, 0, kTrackCount - 1, track)) {
            const auto named = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
                return !name.empty() && lowerCase(name) == lowerCase(target);
            });
            if (named == names.end()) {
                error = "--map: \"" + item + "\": \"" + target +
                        "\" is neither a track number 0..13, nor a track's name, nor \"none\"";
                return false;
            }
            track = static_cast<int>(named - names.begin());
        }
        tracks[static_cast<std::size_t>(channel - 1)] = track;
    }
    return true;
}

} // namespace tonegraph
