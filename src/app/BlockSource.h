// What the player plays: a producer of finished 16-bit stereo blocks. The synthesizer implements it;
// the audio stream asks it for one block per 1024 bytes of ring it fills.
#pragma once

#include <cstdint>

namespace tonegraph {

class BlockSource {
public:
    // Frames in one block: 256 stereo frames = 512 samples = 1024 bytes.
    static constexpr int kBlockFrames = 256;

    virtual ~BlockSource() = default;

    // Writes the next block: kBlockFrames interleaved frames (left, right) of signed 16-bit samples.
    // Real time: no allocation, locks, I/O or exceptions.
    virtual void renderBlock(std::int16_t* frames) noexcept = 0;

    // True while the song goes on: rows are left to play or some instrument is still sounding.
    virtual bool isRunning() const noexcept = 0;
};

} // namespace tonegraph
