#include "app/Player.h"

#include "app/AudioStream.h"
#include "app/Console.h"
#include "app/QuitSignal.h"

#include <array>
#include <cstdio>

namespace tonegraph {

namespace {

void printReason(const AudioBackend& backend) noexcept {
    std::array<char, 512> line{};
    const std::string_view reason = backend.failureReason();
    std::snprintf(line.data(), line.size(), "tonegraph: %.*s\n", static_cast<int>(reason.size()),
                  reason.data());
    printError(line.data());
}

} // namespace

int playSong(BlockSource& source, AudioBackend& backend, std::chrono::milliseconds finalWait) noexcept {
    AudioStream stream(backend);
    if (!stream.openAudio()) {
        printText(kOpenFailedText);
        printReason(backend);
        return 0;
    }
    // A quit request stops the rendering at once, also inside a long refill; what is in the ring
    // still plays out.
    stream.refillAudio(source, &quitRequested);
    if (!stream.play()) {
        printText(kPlayFailedText);
        printReason(backend);
        postQuit();
    }

    // The loop tests the last message taken and the running flag before every pass; a pass either
    // takes a waiting message (a quit is then seen by the next test) or sleeps and tops up the ring.
    bool quitTaken = quitWaiting();
    bool running = true;
    while (!quitTaken) {
        if (!running) {
            break;
        }
        if (!takeMessage(quitTaken)) {
            idleSleep();
            stream.refillAudio(source, &quitRequested);
        }
        running = source.isRunning();
    }

    sleepUnlessQuitTwice(finalWait);
    stream.release();
    return 0;
}

} // namespace tonegraph
