// Which song track plays each MIDI channel, and the other way round. By default channel n
// (1..14) is track n - 1; channel 10, the drum channel of General MIDI files, goes to a track
// named "drums" when the song has one (and that track's own channel to track 9), so exporting a
// song and importing it again gives every track back. Channels 15 and 16 have no track unless
// mapped.
#pragma once

#include "song/SongTables.h"

#include <array>
#include <string>

namespace tonegraph {

inline constexpr int kMidiChannels = 16;
inline constexpr int kDrumChannel = 9; // channel 10 as people count
inline constexpr int kNoTrack = -1;

using TrackNames = std::array<std::string, kTrackCount>;
// The song track of each channel 0..15, or kNoTrack.
using ChannelTracks = std::array<int, kMidiChannels>;

ChannelTracks defaultChannelTracks(const TrackNames& names);
// The channel 0..15 of each track when a song is written as MIDI: the default map read backwards.
std::array<int, kTrackCount> trackChannels(const TrackNames& names);

// Applies a map given as "CHANNEL=TRACK,...": channel 1..16, track a number 0..13, a track's name
// (any case) or "none" to leave the channel out, e.g. "1=0,10=kick,16=none". Channels it does not
// name keep their track. False and a message on anything else.
bool parseChannelMap(const std::string& text, const TrackNames& names, ChannelTracks& tracks,
                     std::string& error);

} // namespace tonegraph
