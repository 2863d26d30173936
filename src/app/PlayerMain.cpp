// The tonegraph player: prints the credits, builds the song, plays it through ALSA until it is over,
// lets the ring play out and exits with 0. Arguments other than --help and --version are ignored.
#include "app/AlsaBackend.h"
#include "app/Console.h"
#include "app/EmbeddedSongSource.h"
#include "app/Player.h"
#include "app/QuitSignal.h"

#include <cstring>

namespace tonegraph {
namespace {

constexpr std::string_view kHelpText = "Usage: tonegraph [--help | --version]\n"
                                       "Plays the song built into the program through the default ALSA "
                                       "device, then exits.\n"
                                       "Ctrl+C ends the song; pressing it again skips the play-out wait.\n";

int run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            printText(kHelpText);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            printText("tonegraph " TONEGRAPH_VERSION "\n");
            return 0;
        }
    }
    installQuitHandlers();
    printText(kCreditsText);
    // The song is built before the device is opened.
    EmbeddedSongSource song;
    AlsaBackend backend;
    return playSong(song, backend, kFinalWait);
}

} // namespace
} // namespace tonegraph

int main(int argc, char** argv) {
    return tonegraph::run(argc, argv);
}
