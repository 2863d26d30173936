// The tonegraph player on Windows: a console program that prints the credits, builds the song, plays
// it through DirectSound until it is over, lets the ring play out and exits with 0. It takes no
// arguments.
#include "app/BlockSource.h"
#include "app/Console.h"
#include "app/Player.h"
#include "app/QuitSignal.h"
#include "app/windows/DirectSoundBackend.h"
#include "song/EmbeddedSong.h"
#include "song/Synth.h"

#include <memory>

namespace tonegraph {
namespace {

// The song built into the program, played by the synthesizer.
class EmbeddedSongSource final : public BlockSource {
public:
    EmbeddedSongSource() : synth(std::make_unique<Synth>(embeddedSong())) {}
    void renderBlock(std::int16_t* frames) noexcept override { synth->renderBlock(frames); }
    bool isRunning() const noexcept override { return synth->isRunning(); }

private:
    std::unique_ptr<Synth> synth;
};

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
