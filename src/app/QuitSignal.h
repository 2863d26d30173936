// The player's quit requests and the main loop's view of them. On Linux SIGINT, SIGTERM and SIGHUP
// each count one; on Windows Ctrl+C, Ctrl+Break and closing the console do, and a request is a quit
// message in the main thread's message queue. The program can post one itself. The main loop peeks
// at them between passes; two requests from outside also cut the final wait short.
#pragma once

#include <chrono>

namespace tonegraph {

// Installs the handlers of the quit requests from outside; a handler only counts the request (and
// on Windows posts a quit message to the thread that installed it). On Linux a broken pipe is
// ignored too: console writes to a closed pipe fail instead of ending the program.
void installQuitHandlers() noexcept;

// Posts a quit request from inside the program (playback could not start).
void postQuit() noexcept;

// True once a quit was posted or at least one quit signal has arrived.
bool quitRequested() noexcept;

// Quit signals received since the start (or the last clearQuitRequests).
int quitSignalCount() noexcept;

// Forgets every request so far, for a player that starts over in the same process.
void clearQuitRequests() noexcept;

// True when a quit waits to be taken; takes nothing.
bool quitWaiting() noexcept;

// Takes one waiting message and hands it on (on Windows: translated and dispatched). True when one
// was taken; quit then says whether it was a quit.
bool takeMessage(bool& quit) noexcept;

// The main loop's pause when nothing waits: 1 ms.
void idleSleep() noexcept;

// Sleeps for duration, or less: returns within 10 ms once two quit signals have arrived.
void sleepUnlessQuitTwice(std::chrono::milliseconds duration) noexcept;

} // namespace tonegraph
