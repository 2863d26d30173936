// Quit requests on Windows are quit messages in the main thread's message queue. The program posts
// its own with PostQuitMessage; Ctrl+C, Ctrl+Break and closing the console reach a handler on
// another thread, which counts them and posts a quit to the thread that installed it.
#include "app/QuitSignal.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

namespace tonegraph {

namespace {

// The value PostQuitMessage carries when playback cannot start.
constexpr int kPlayFailedQuitValue = -5;
// The final wait sleeps in slices this long, so a second request ends it promptly.
constexpr DWORD kWaitSliceMilliseconds = 10;

std::atomic<int> requestCount{0};
std::atomic<bool> quitPosted{false};
std::atomic<DWORD> mainThread{0};

BOOL WINAPI countQuitRequest(DWORD) {
    requestCount.fetch_add(1, std::memory_order_relaxed);
    PostThreadMessageA(mainThread.load(std::memory_order_relaxed), WM_QUIT, 0, 0);
    // Handled: the process ends through the main loop and its play-out wait, not here.
    return TRUE;
}

} // namespace

void installQuitHandlers() noexcept {
    // The first peek creates this thread's message queue, so a quit can be posted to it at once.
    MSG message{};
    PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    mainThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
    SetConsoleCtrlHandler(&countQuitRequest, TRUE);
}

void postQuit() noexcept {
    quitPosted.store(true, std::memory_order_relaxed);
    PostQuitMessage(kPlayFailedQuitValue);
}

bool quitRequested() noexcept {
    return quitPosted.load(std::memory_order_relaxed) || requestCount.load(std::memory_order_relaxed) > 0;
}

int quitSignalCount() noexcept {
    return requestCount.load(std::memory_order_relaxed);
}

void clearQuitRequests() noexcept {
    requestCount.store(0, std::memory_order_relaxed);
    quitPosted.store(false, std::memory_order_relaxed);
    MSG message{};
    while (PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0) {
    }
}

bool quitWaiting() noexcept {
    // The record starts zeroed: when nothing waits its identifier stays 0.
    MSG message{};
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    return message.message == WM_QUIT;
}

bool takeMessage(bool& quit) noexcept {
    MSG message{};
    if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) == 0) {
        return false;
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
    quit = message.message == WM_QUIT;
    return true;
}

void idleSleep() noexcept {
    Sleep(1);
}

void sleepUnlessQuitTwice(std::chrono::milliseconds duration) noexcept {
    const ULONGLONG deadline =
        GetTickCount64() + static_cast<ULONGLONG>(std::max<long long>(duration.count(), 0));
    while (quitSignalCount() < 2) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            return;
        }
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kWaitSliceMilliseconds)));
    }
}

} // namespace tonegraph
