// The player's quit requests: SIGINT, SIGTERM and SIGHUP each count one, and the program can post one
// itself. The main loop peeks at them between passes; two signals also cut the final wait short.
#pragma once

#include <chrono>

namespace tonegraph {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP; a handler only counts the signal.
void installQuitHandlers() noexcept;

// Posts a quit request from inside the program (playback could not start).
void postQuit() noexcept;

// True once a quit was posted or at least one quit signal has arrived.
bool quitRequested() noexcept;

// Quit signals received since the start (or the last clearQuitRequests).
int quitSignalCount() noexcept;

// Forgets every request so far, for a player that starts over in the same process.
void clearQuitRequests() noexcept;

// Sleeps for duration, or less: returns within 10 ms once two quit signals have arrived.
void sleepUnlessQuitTwice(std::chrono::milliseconds duration) noexcept;

} // namespace tonegraph
