// The song built into the program, played by the synthesizer: what both players (ALSA and
// DirectSound) hand to the audio stream.
#pragma once

#include "app/BlockSource.h"
#include "song/EmbeddedSong.h"
#include "song/Synth.h"

#include <memory>

namespace tonegraph {

class EmbeddedSongSource final : public BlockSource {
public:
    // Builds the song. The first fill of the ring is most of a minute of music: the instruments
    // render side by side on `threads` threads (the player: every core), a batch of blocks at a time.
    explicit EmbeddedSongSource(int threads = WorkerPool::machineThreads())
        : synth(std::make_unique<Synth>(embeddedSong())) {
        synth->renderAhead(Synth::kRenderAheadBlocks, threads);
    }
    void renderBlock(std::int16_t* frames) noexcept override { synth->renderBlock(frames); }
    bool isRunning() const noexcept override { return synth->isRunning(); }

private:
    std::unique_ptr<Synth> synth;
};

} // namespace tonegraph
