// The whole synthesizer playing one song: the 14 instruments built from the song tables, the
// row sequencer that posts the score to them, and the master mix converted to 16-bit stereo one
// block at a time. The player and the offline render tool both run the song through this class,
// so they produce the same samples.
#pragma once

#include "engine/Instrument.h"
#include "graph/SignalBuffer.h"
#include "song/RowTables.h"
#include "song/SongTables.h"
#include "song/WorkerPool.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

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

    // Rendering flushes denormal floats to zero on every thread it runs on; the calling thread gets
    // its own setting back when the call returns.
    // Renders one block: 256 interleaved stereo frames (left, right) of 16-bit samples.
    void renderBlock(std::int16_t* frames) noexcept;
    // Renders one block and leaves the unscaled mix in master() (for tools that need floats).
    void renderMix() noexcept;
    // Renders ahead: each instrument renders `blocks` blocks at a time, the instruments spread over
    // `threads` threads; renderBlock and renderMix then hand the blocks out one by one. The samples
    // are the same for any choice (each instrument hears only its own events, and the mix adds
    // the tracks in their order). With more than one thread, the next batch renders on the other
    // threads while the caller takes the blocks of the last one, and the instruments may be up to
    // two batches ahead of the block last handed out; with one, they are at the end of its batch.
    // The default is 1 block on the caller's thread. A new choice applies once the blocks already
    // rendered have been handed out.
    void renderAhead(int blocks, int threads);
    // The song goes on while rows remain or any instrument still sounds. A note that never ends
    // cannot keep it going longer than kMaxTailSeconds after the last row.
    bool isRunning() const noexcept;
    // True once the rows are over and kMaxTailSeconds have passed since: the song ends there even
    // if some instrument still sounds.
    bool tailCut() const noexcept;

    const SignalBuffer& master() const noexcept { return *masterBuffer; }
    Instrument& instrument(int track) noexcept { return *instruments[static_cast<std::size_t>(track)]; }
    int row() const noexcept { return currentRow; }
    int rowCount() const noexcept { return rowTables.rowCount(); }
    // The sequencer's row length in frames (from the tempo); row r begins with the first block that
    // starts at or after frame r * rowFrames().
    float rowFrames() const noexcept { return rowLength; }
    long long blocksRendered() const noexcept { return blocks; }
    // Whether track's instrument output has risen above the song's silence threshold in any block
    // of the batches handed out so far (the whole batch of the last block): a sample of either channel of its
    // stem, before the mix, larger in magnitude. The dither that keeps the engine's recursions out of
    // denormals (about 1e-20) is added inside each track, to its voices' outputs and in some modules, never
    // to the mix: it stays some 300 dB below the usual threshold (5e-05), so a track that is only dithered
    // silence counts as silent.
    bool trackHeard(int track) const noexcept { return heard[static_cast<std::size_t>(track)]; }
    // Tracks to leave out of the mix (their instruments still run, so timing stays the same).
    void setTrackMask(const TrackMask& mask) noexcept { tracks = mask; }
    // Each track's own part of the block last handed out (its stem); the mix is their sum.
    const SignalBuffer& stem(int track) const noexcept {
        return batches[ready].buffer(track, nextInBatch > 0 ? nextInBatch - 1 : 0);
    }

    // The batch the player and the render tool ask for: 64 blocks (about 0.37 s of sound). Each
    // round of the worker threads costs a wake-up and a wait for its last task, so fewer, longer
    // rounds spread better over two cores; a batch still renders in a few milliseconds, far inside
    // the player's ring.
    static constexpr int kRenderAheadBlocks = 64;

    static constexpr float kMaxTailSeconds = 60.0f;
    static constexpr float kOutputScale = 0.23807f; // mix level before clipping

private:
    // What the sequencer did in one block of a batch.
    struct BlockRows {
        int row;      // the current row after the block's step
        bool started; // the row began in this block
    };

    // One batch: every track's blocks, what the sequencer did in each, whether each track still
    // sounds after each, and which tracks rose above the silence threshold in it.
    struct Batch {
        int blocks = 0;
        std::vector<std::unique_ptr<SignalBuffer>> buffers; // [track * blocks + block]
        std::vector<BlockRows> rows;
        std::vector<unsigned char> sounding; // [track * blocks + block]
        std::array<bool, kTrackCount> heard{};

        void resize(int blockCount);
        SignalBuffer& buffer(int track, int block) const noexcept {
            return *buffers[static_cast<std::size_t>(track * blocks + block)];
        }
    };

    void build(const SongTables& song);
    void startBatch(Batch& next) noexcept;
    void renderTrack(int track) noexcept;
    static void renderTrackTask(void* synth, int index) noexcept;
    void orderTracksByCost() noexcept;
    std::unique_ptr<SignalBuffer> masterBuffer;
    std::array<std::unique_ptr<Instrument>, kTrackCount> instruments;
    RowTables rowTables;
    float rowLength = 0.0f; // frames per row
    float rowClock = 0.0f;  // frames since the current row began
    int sequencerRow = -1;  // the row the batches rendered so far have reached
    // The blocks handed out so far.
    int currentRow = -1;
    long long blocks = 0;
    long long lastRowBlock = -1; // the block in which the rows ran out
    bool anySounding = false;    // some instrument still sounded after the last block handed out
    TrackMask tracks = TrackMask::all();
    // Two batches: `ready` is the one whose blocks are being handed out (nextInBatch is the next,
    // batchBlocks when none is left); the other is rendering (in the worker pool's open round)
    // when `rendering` is set. A new block count or thread count waits in wantedBlocks and
    // wantedThreads until both are handed out.
    int batchBlocks = 0;
    int nextInBatch = 0;
    std::array<Batch, 2> batches;
    int ready = 0;
    bool rendering = false;
    int wantedBlocks = 0;
    int wantedThreads = 0;
    // Per track, whether it rose above the silence threshold in a batch handed out so far: written
    // only while no batch renders, read by the tracks' tasks.
    std::array<bool, kTrackCount> heard{};
    // The order in which the workers take the tracks: the costliest of the last batch first, so
    // that no thread is left with a long track at the end of a round (the samples do not depend
    // on it). Each track's time in the last batch, in nanoseconds.
    std::array<int, kTrackCount> trackOrder{};
    std::array<std::int64_t, kTrackCount> trackNanoseconds{};
    std::unique_ptr<WorkerPool> workers; // last member: its threads stop before anything else goes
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
