#include "app/QuitSignal.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

namespace tonegraph {

namespace {

// Lock-free atomics are the only shared state a signal handler may touch.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

std::atomic<int> signalCount{0};
std::atomic<bool> quitPosted{false};

// The final wait polls in slices this long, so a signal that arrives just before a slice starts is
// still seen promptly.
constexpr std::chrono::milliseconds kWaitSlice{10};

void countQuitSignal(int) {
    signalCount.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void installQuitHandlers() noexcept {
    struct sigaction action = {};
    action.sa_handler = &countQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    // Console text to a pipe that nobody reads must not end the program: the write fails quietly
    // and the music plays on.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void postQuit() noexcept {
    quitPosted.store(true, std::memory_order_relaxed);
}

bool quitRequested() noexcept {
    return quitPosted.load(std::memory_order_relaxed) || signalCount.load(std::memory_order_relaxed) > 0;
}

int quitSignalCount() noexcept {
    return signalCount.load(std::memory_order_relaxed);
}

void clearQuitRequests() noexcept {
    signalCount.store(0, std::memory_order_relaxed);
    quitPosted.store(false, std::memory_order_relaxed);
}

bool quitWaiting() noexcept {
    return quitRequested();
}

bool takeMessage(bool& quit) noexcept {
    // A quit request is the only message there is here.
    quit = quitRequested();
    return quit;
}

void idleSleep() noexcept {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void sleepUnlessQuitTwice(std::chrono::milliseconds duration) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (quitSignalCount() < 2) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, kWaitSlice));
    }
}

} // namespace tonegraph
