// Stereo echo: one long delay line per channel, written with the input plus the fed-back delayed
// signal through a routing matrix (straight, crossed, or ping-pong from a mono sum), optionally
// thinned and darkened by a high-pass and a low-pass filter on every pass, and read back mixed
// with the dry input. The time is free (seconds) or a note value at the instrument's tempo; the
// feedback is a decay in dB per second, so echoes die away at the same speed whatever the time.
#pragma once

#include "graph/Module.h"
#include "graph/ModuleKind.h"
#include "modules/audio/EffectSupport.h"
#include "modules/audio/FilterModule.h"

#include <limits>
#include <memory>
#include <utility>

namespace tonegraph {

class DelayModule : public Module {
public:
    DelayModule(Voice* voice, Instrument* instrument, int slot, int typeCode);
    ~DelayModule() override;

    void process(int frames) noexcept override;
    // 1 sync (0 free time, 1..19 a tempo-sync note value), 2 time (seconds, with sync 0),
    // 3 feedback (dB per second, below 0), 4 dry level (dB), 5 wet level (dB), 6 routing (0 stereo,
    // 1 crossed, 2 ping-pong entering left, 3 ping-pong entering right), 7 high-pass in the
    // feedback (0 off, 1 first order, 2 second order), 8 its cutoff (note number), 9 low-pass in
    // the feedback (as 7), 10 its cutoff (note number).
    void setParameter(int index, float value) override;
    // Restarts the parameter ramps on the current values and clears the feedback filters' memory;
    // the echoes already in the line go on.
    void start(int key, int velocity) override;
    void setSampleRate(float rate) override;
    void setBlockSize(int frames) override;
    bool isActive(bool mark) override { return isActiveThroughInput(mark); }
    // The delay time (seconds), at most the longest delay the line holds; synchronised delays add
    // 0.1 s.
    float ownLatency() override;

    // Samples per channel of the delay line, a power of two of at least eight seconds; 0 before
    // the sample rate is known.
    int lineLength() const noexcept { return length; }
    // Longest delay the line holds (samples) when blocks of `frames` are processed: a read must
    // not reach a place the same block writes again.
    double longestDelay(int frames) const noexcept;

    static const ModuleKindInfo kKind;

private:
    // Most modulation sub-blocks in a block: one per frame of a 256-frame block.
    static constexpr int kMaxSubBlocks = 256;
    // Longest block whose echoes can be read ahead of the writes (longer blocks take the
    // sample-by-sample path).
    static constexpr int kEchoFrames = 256;

    // The set delay time (seconds) before modulation: free or from the tempo.
    double baseDelay() const noexcept;
    // Fills the read positions and gains at the ends of the block's sub-blocks (entry 0: the
    // block start).
    void evaluateStages(int points, int step, int frames) noexcept;
    void writeLines(const SignalBuffer& in, int points, int step) noexcept;
    // designedNote: the cutoff (note number) the filter's cascades hold a design for; NaN when
    // they must be designed again.
    void filterWritten(FilterModule& filter, double& designedNote, int frames) noexcept;
    void readLines(const SignalBuffer& in, SignalBuffer& out, int points, int step) noexcept;
    // Whether every read of the block lies behind the region the block writes, so that all reads
    // can be made before any write: the shortest delay spans the block and the interpolation's
    // second sample.
    bool readsBehindBlock(int points, int step, int frames) const noexcept;
    // The read-ahead path: readEchoes fills echo with both lines at the block's read positions
    // (and moves the read position on), writeEchoes feeds them back into the lines, mixEchoes
    // mixes them into the output.
    void readEchoes(int points, int step) noexcept;
    void writeEchoes(const SignalBuffer& in, int points, int step) noexcept;
    void mixEchoes(const SignalBuffer& in, SignalBuffer& out, int points, int step) noexcept;

    int sync = 0;
    float time = 0.0f;     // seconds; ParamState 0
    float feedback = 0.0f; // dB per second; ParamState 1
    float dryLevel = 0.0f; // dB; ParamState 2
    float wetLevel = 0.0f; // dB; ParamState 3
    int routing = 0;
    bool highPassOn = false;
    bool lowPassOn = false;
    float readPos = 0.0f; // fractional read position in the line
    float fbGain = 0.0f;
    float dryGain = 0.0f;
    float wetGain = 0.0f;
    std::unique_ptr<SignalBuffer> line; // two channels of `length` samples
    int length = 0;
    int lineMask = 0;
    int writePos = 0; // where the next block is written
    bool firstBlock = true;
    std::unique_ptr<FilterModule> highPass;
    std::unique_ptr<FilterModule> lowPass;
    double highPassNote = std::numeric_limits<double>::quiet_NaN();
    double lowPassNote = std::numeric_limits<double>::quiet_NaN();
    // The stage gains of the last evaluation (they rarely change from block to block).
    LastResult<std::pair<double, double>, float> feedbackGain;
    LastResult<double, float> dryLevelGain;
    LastResult<double, float> wetLevelGain;
    // Values at the sub-block ends of the current block.
    float stagePosition[kMaxSubBlocks + 1] = {};
    float stageFeedback[kMaxSubBlocks + 1] = {};
    float stageDry[kMaxSubBlocks + 1] = {};
    float stageWet[kMaxSubBlocks + 1] = {};
    // Both lines read at the block's positions (left, right), for the read-ahead path.
    float echo[2][kEchoFrames] = {};
};

} // namespace tonegraph
