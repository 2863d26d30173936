// The player's run once the synthesizer is built: open the audio ring, fill it, start it, keep it
// topped up until the song is over or a quit arrives, let it play out, release it.
#pragma once

#include "app/AudioBackend.h"
#include "app/BlockSource.h"

#include <chrono>
#include <string_view>

namespace tonegraph {

// Printed first, in one write, on every normal run.
inline constexpr std::string_view kCreditsText = "tonegraph\n"
                                                 "A modular software synthesizer playing one song.\n"
                                                 "https://tonegraph.example.org/\n";

// The documented failure messages, printed exactly so on standard output.
inline constexpr std::string_view kOpenFailedText = "Couldn't open DirectSound!\n";
inline constexpr std::string_view kPlayFailedText = "Couldn't play buffer!\n";

// How long the ring is left to play out after the main loop: 200 ms less than the 47.554 s it holds.
inline constexpr std::chrono::milliseconds kFinalWait{47'354};

// Runs the rest of the program for a song that is already built; returns the exit code (always 0):
//  - open the ring; on failure print kOpenFailedText (and the backend's reason on stderr), return;
//  - fill it once (8,191 blocks) and start looping playback; if that fails print kPlayFailedText and
//    post a quit, so that the loop below ends at its first test;
//  - main loop: while no quit was taken and the source is running, take a waiting message or else
//    sleep 1 ms and refill the ring; a quit request also stops a refill before its next block, so
//    nothing more is rendered once one has come;
//  - sleep finalWait (cut short by a second quit signal), release the ring and the device.
int playSong(BlockSource& source, AudioBackend& backend, std::chrono::milliseconds finalWait) noexcept;

} // namespace tonegraph
