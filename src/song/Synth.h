// The whole synthesizer playing one song: the 14 instruments built from the song tables, the
// row sequencer that posts the score to them, and the master mix converted to 16-bit stereo one
// block at a time. The player and the offline render tool both run the song through this class,
// so they produce the same samples.
#pragma once

#include "engine/Instrument.h"
#include "graph/SignalBuffer.h"
#include "song/RowTables.h"
#include "song/SongTables.h"

#include <array>
#include <cstdint>
#include <memory>

namespace tonegraph {

inline constexpr int kBlockBytes = kBlockFrames * 2 * 2; // 256 stereo frames of 16-bit samples

// Which tracks reach the mix (for listening to single tracks; the song plays them all).
struct TrackMask {
    std::array<bool, kTrackCount> audible;
    static TrackMask all() noexcept {
        TrackMask mask;
        mask.audible.fill(true);
        return mask;
    }
};

class Synth {
public:
    // Builds every instrument from the song (the tables are read now and not kept).
    explicit Synth(const SongTables& song);
    ~Synth();
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    // Renders one block: 256 interleaved stereo frames (left, right) of 16-bit samples.
    void renderBlock(std::int16_t* frames) noexcept;
    // Renders one block and leaves the unscaled mix in master() (for tools that need floats).
    void renderMix() noexcept;
    // The song goes on while rows remain or any instrument still sounds. A note that never ends
    // cannot keep it going longer than kMaxTailSeconds after the last row.
    bool isRunning() const noexcept;

    const SignalBuffer& master() const noexcept { return *masterBuffer; }
    Instrument& instrument(int track) noexcept { return *instruments[static_cast<std::size_t>(track)]; }
    int row() const noexcept { return currentRow; }
    int rowCount() const noexcept { return rowTables.rowCount(); }
    long long blocksRendered() const noexcept { return blocks; }
    // Tracks to leave out of the mix (their instruments still run, so timing stays the same).
    void setTrackMask(const TrackMask& mask) noexcept { tracks = mask; }
    // Keeps each track's own block (its stem) after every render; stem(t) reads it. The mix is the
    // same sum either way, sample for sample.
    void keepStems();
    const SignalBuffer& stem(int track) const noexcept { return *stems[static_cast<std::size_t>(track)]; }

    static constexpr float kMaxTailSeconds = 60.0f;
    static constexpr float kOutputScale = 0.23807f; // mix level before clipping

private:
    void build(const SongTables& song);
    void postRow(int row) noexcept;

    std::unique_ptr<SignalBuffer> masterBuffer;
    std::array<std::unique_ptr<Instrument>, kTrackCount> instruments;
    RowTables rowTables;
    float rowLength = 0.0f; // frames per row
    float rowClock = 0.0f;  // frames since the current row began
    int currentRow = -1;
    long long blocks = 0;
    long long lastRowBlock = -1; // the block in which the rows ran out
    TrackMask tracks = TrackMask::all();
    std::unique_ptr<SignalBuffer> mutedMix; // where the tracks left out of the mix render
    std::array<std::unique_ptr<SignalBuffer>, kTrackCount> stems; // per-track blocks when kept
};

// The mix sample to 16 bits: scaled, clipped to +-1, truncated; NaN becomes 0.
inline std::int16_t toPcm16(float sample) noexcept {
    float x = sample * Synth::kOutputScale;
    if (!(x == x)) {
        return 0;
    }
    x = x < -1.0f ? -1.0f : (x < 1.0f ? x : 1.0f);
    return static_cast<std::int16_t>(x * 32767.0f);
}

} // namespace tonegraph
