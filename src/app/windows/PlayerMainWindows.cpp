// The tonegraph player on Windows: a console program that prints the credits, builds the song, plays
// it through DirectSound until it is over, lets the ring play out and exits with 0. It takes no
// arguments.
#include "app/Console.h"
#include "app/EmbeddedSongSource.h"
#include "app/Player.h"
#include "app/QuitSignal.h"
#include "app/windows/DirectSoundBackend.h"

namespace tonegraph {
namespace {

int run() {
    installQuitHandlers();
    printText(kCreditsText);
    // The song is built before the device is opened.
    EmbeddedSongSource song;
    DirectSoundBackend backend;
    return playSong(song, backend, kFinalWait);
}

} // namespace
} // namespace tonegraph

int main() {
    return tonegraph::run();
}
