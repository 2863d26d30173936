/*
 * Renders songs through Synth and checks three things. Rendering ahead on worker threads,
 * including a change of setting part way through, must give the same frames, stems and rows as
 * plain block-by-block rendering. Controller changes in the score must reach the playing
 * instrument's targets. Every thread that runs an instrument's control patch must do so with
 * denormals flushed, and the caller must get its own setting back after each block. A probe module
 * placed into each control patch lets the last test see those threads.
 */
#include "song/Synth.h"
#include "TestSongs.h"
#include "dsp/DenormalFlush.h"
#include "graph/Module.h"
#include "song/DenormalProbe.h"
#include "song/SongFile.h"
#include "song/SongValidator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tonegraph {
namespace {

// One whole render of a song: every block's 16-bit frames, every track's stem and the row.
struct Render {
    // Each block appends kBlockFrames * 2 samples here, one row to rows, and for each track two
    // channels of kBlockFrames floats to stems.
    std::vector<std::int16_t> frames;
    std::vector<float> stems;
    std::vector<int> rows;
};

// How far ahead and on how many threads, from a block on (0: from the start).
struct AheadChoice {
    int aheadBlocks;
    int threads;
    // The default of -1 in renderSong matches no block count, so no later change is made.
    int fromBlock = 0;
};

// Applies the mask first and starts rendering ahead before the first block when aheadBlocks is
// positive. Once the block count reaches later.fromBlock, it changes the setting; then it renders
// until the synth stops.
Render renderSong(const SongTables& song, int aheadBlocks, int threads, const TrackMask& mask,
                  AheadChoice later = {0, 0, -1}) {
    Synth synth(song);
    synth.setTrackMask(mask);
    if (aheadBlocks > 0) {
        synth.renderAhead(aheadBlocks, threads);
    }
    Render render;
    std::int16_t block[kBlockFrames * 2];
    while (synth.isRunning()) {
        // Checked before each block is rendered, so a fromBlock of 0 takes effect before the first
        // block.
        if (synth.blocksRendered() == later.fromBlock) {
            synth.renderAhead(later.aheadBlocks, later.threads);
        }
        synth.renderBlock(block);
        render.frames.insert(render.frames.end(), block, block + kBlockFrames * 2);
        render.rows.push_back(synth.row());
        // Stems are kept for every track, whether audible or not.
        for (int t = 0; t < kTrackCount; ++t) {
            for (int c = 0; c < 2; ++c) {
                const float* samples = synth.stem(t).channel[c];
                render.stems.insert(render.stems.end(), samples, samples + kBlockFrames);
            }
        }
    }
    return render;
}

TEST(Synth, RenderingAheadOnSeveralThreadsGivesTheSameSongBlockForBlock) {
    SongBuffers loaded;
    std::string error;
    ASSERT_TRUE(loadSongFile(TONEGRAPH_SHORT_SONG, loaded, error)) << error;
    TrackMask mask = TrackMask::all();
    mask.audible[1] = false; // a muted track still renders its stem, outside the mix
    // The reference render: no rendering ahead, one thread.
    const Render direct = renderSong(loaded.tables(), 0, 1, mask);
    // Makes the comparison meaningful: the song must last more than 1000 blocks and must not be
    // all silence.
    ASSERT_GT(direct.rows.size(), 1000u);
    ASSERT_NE(std::count(direct.frames.begin(), direct.frames.end(), std::int16_t{0}),
              static_cast<std::ptrdiff_t>(direct.frames.size()));
    struct Case {
        int aheadBlocks;
        int threads;
        AheadChoice later = {0, 0, -1}; // a new choice part way through the song
    };
    // For example, {1, 1, {16, 3, 3}} renders one block ahead on one thread, then 16 ahead on 3
    // threads from block 3. Other cases switch at blocks 100 and 301.
    for (const Case c : {Case{32, 1}, Case{32, 3}, Case{7, 2}, Case{1, 4}, Case{32, 2, {5, 1, 100}},
                         Case{1, 1, {16, 3, 3}}, Case{3, 2, {3, 4, 301}}}) {
        const Render ahead = renderSong(loaded.tables(), c.aheadBlocks, c.threads, mask, c.later);
        const std::string what = std::to_string(c.aheadBlocks) + " blocks on " + std::to_string(c.threads) +
                                 " threads, then " + std::to_string(c.later.aheadBlocks) + " on " +
                                 std::to_string(c.later.threads) + " from block " +
                                 std::to_string(c.later.fromBlock);
        // Same length: the song ends at the same block although the batch ran past it.
        EXPECT_EQ(ahead.rows, direct.rows) << what;
        // The whole vectors are compared at once, so a mismatch reports only the case, not the
        // first differing sample.
        EXPECT_TRUE(ahead.frames == direct.frames) << what;
        EXPECT_TRUE(ahead.stems == direct.stems) << what;
    }
}

TEST(Synth, ControllerChangesInTheScoreSetTheInstrumentsControllerValues) {
    // Builds one parameter-change event. By the validator's address scheme, 4000010 and 4000020
    // are parameters 1 and 2 of slot 0 in patch kind 4.
    const auto change = [](int delta, int address, double value) {
        return nlohmann::json{{"delta", delta}, {"address", address}, {"value", value}};
    };
    const SongBuffers song =
        testing::encode(testing::minimalSong({testing::note(0, 60, 100, 16), change(0, 4000010, 0.25),
                                              change(0, 4000020, 0.75), change(8, 4000020, 0.5)}));
    ASSERT_EQ(validateSong(song.tables()), "");
    Synth synth(song.tables());
    std::int16_t block[kBlockFrames * 2];
    const Instrument& first = synth.instrument(0);
    // Renders to row 4, past the two changes at the start of pattern 1, which track 0 plays at
    // position 0.
    while (synth.row() < 4) {
        synth.renderBlock(block);
    }
    EXPECT_EQ(first.controlTargetA, 0.25f);
    EXPECT_EQ(first.controlTargetB, 0.75f);
    // The controller values follow their targets from there.
    EXPECT_GT(first.controlValueA, 0.0f);
    EXPECT_LE(first.controlValueA, 0.25f);
    // Row 9 is past the third change, which comes 8 rows after the first two.
    while (synth.row() < 9) {
        synth.renderBlock(block);
    }
    EXPECT_EQ(first.controlTargetB, 0.5f);
    // The other tracks' controllers are untouched.
    EXPECT_EQ(synth.instrument(1).controlTargetA, 0.0f);
}

// Looks at the thread's handling of denormals every time its instrument's control patch runs.
class DenormalProbeModule : public Module {
public:
    // Hands the instrument and slot to Module. The probe is held by reference, so it must outlive
    // the synth that runs this module.
    DenormalProbeModule(Instrument* instrument, int slot, testing::DenormalProbe& p)
        : Module(nullptr, instrument, slot, 100, 0, 0, 0), probe(p) {}
    // Calls probe.look() on whichever thread runs the control patch.
    void process(int) noexcept override { probe.look(); }

private:
    testing::DenormalProbe& probe;
};

TEST(Synth, EveryThreadThatRendersFlushesDenormalsAndTheCallerGetsItsSettingBack) {
    if (!testing::DenormalProbe::canFlush()) {
        GTEST_SKIP() << "no denormal flushing on this processor";
    }
    SongBuffers loaded;
    std::string error;
    ASSERT_TRUE(loadSongFile(TONEGRAPH_SHORT_SONG, loaded, error)) << error;
    for (const int threads : {1, 3}) {
        // Clears the caller's flush bits, so any flushing seen later on this thread comes from the
        // synth.
        setDenormalFlushBits(0);
        testing::DenormalProbe probe;
        Synth synth(loaded.tables());
        synth.renderAhead(4, threads);
        for (int t = 0; t < kTrackCount; ++t) {
            Patch& patch = synth.instrument(t).controlPatch;
            // The last control slot, which the ASSERT requires to be free on every track before
            // the probe takes it.
            const int slot = kInstrumentControlSlots - 1;
            ASSERT_EQ(patch.moduleAt(slot), nullptr) << "track " << t << " uses the probe's slot";
            patch.place(slot, std::make_unique<DenormalProbeModule>(&synth.instrument(t), slot, probe));
        }
        std::int16_t block[kBlockFrames * 2];
        long long callerFlushing = 0;
        while (synth.isRunning()) {
            synth.renderBlock(block);
            // Counts the blocks after which the caller's thread was left flushing; renderBlock
            // must restore the caller's setting each time.
            callerFlushing += testing::DenormalProbe::threadFlushesNeither() ? 0 : 1;
        }
        EXPECT_EQ(callerFlushing, 0) << "blocks after which the caller's thread still flushed";
        EXPECT_GT(probe.lookCount(), 1000);
        EXPECT_TRUE(probe.allFlushed()) << threads << " threads: " << probe.describe();
        if (threads > 1) {
            // Hundreds of rounds of 14 instruments: the helpers take some of them.
            EXPECT_GT(probe.threadCount(), 1) << probe.describe();
        }
    }
}

} // namespace
} // namespace tonegraph
