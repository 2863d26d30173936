// Room reverb of the effect chains: a feedback delay network of four lines whose lengths follow
// a room size, fed back through one of 18 fixed orthogonal 4x4 matrices, with a one-pole damping
// filter in every loop set from two decay rates (low and high frequencies, dB per second), and
// read positions swept by a four-phase sine for diffusion. The stereo signal enters and leaves
// the lines through sine/cosine weights of two angles. Parameters act at the next block, without
// smoothing.
#pragma once

#include "dsp/Allocate.h"
#include "graph/Module.h"
#include "graph/ModuleKind.h"

namespace tonegraph {

class ReverbModule : public Module {
public:
    static constexpr int kLines = 4;
    static constexpr int kMatrixCount = 18;

    ReverbModule(Voice* voice, Instrument* instrument, int slot, int typeCode);

    void process(int frames) noexcept override;
    // 1 length set (0 or 1), 2 matrix (0..17), 3 room size (metres), 4 low-frequency decay and
    // 5 high-frequency decay (dB per second, below 0), 6 sweep rate (Hz), 7 sweep depth (fraction
    // of the shortest line), 8 input angle and 9 output angle (degrees), 10 dry level and 11 wet
    // level (dB).
    void setParameter(int index, float value) override;
    // Allocates the four lines: a power of two of at least six seconds each.
    void setSampleRate(float rate) override;
    bool isActive(bool mark) override { return isActiveThroughInput(mark); }
    // The longest line, in seconds.
    float ownLatency() override;

    // Line lengths (samples) of the current size, valid after the first block following a change.
    float lineLength(int line) const noexcept { return lengths[line]; }
    // Samples per line allocated.
    int lineCapacity() const noexcept { return lineSize; }
    // Feedback gain from line `from` into line `to` of a matrix type (0..17).
    static float matrixGain(int type, int from, int to) noexcept;

    static const ModuleKindInfo kKind;

private:
    void prepareBlock() noexcept;

    int preset = 0;
    int matrixType = 0;
    float size = 0.0f;      // metres
    float lowDecay = 0.0f;  // dB per second
    float highDecay = 0.0f; // dB per second
    float inAngle = 0.0f;   // degrees
    float outAngle = 0.0f;  // degrees
    float modRate = 0.0f;   // Hz
    float modDepth = 0.0f;  // fraction of line 0's length
    float wetLevel = 0.0f;  // dB
    float dryLevel = 0.0f;  // dB
    bool clearPending = false;
    // The lengths and loop gains are computed at the first block even if no size arrives, so an
    // unset size gives the shortest lines, never a loop over the whole line at unit gain.
    bool lengthsDirty = true;
    bool matrixDirty = false;
    bool dampingDirty = true;
    bool anglesDirty = true;
    ZeroArray<float> lines[kLines];
    int readIndex[kLines] = {};
    int writeIndex = 0;
    int maxLength = 0;
    int lineSize = 0;
    int lineMask = 0;
    float lengths[kLines] = {};
    float matrix[kLines][kLines] = {};
    float inSin[kLines] = {};
    float inCos[kLines] = {};
    float outLeft[kLines] = {};
    float outRight[kLines] = {};
    float dampState[kLines] = {};
    float lowGain[kLines] = {};
    float gainRatio[kLines] = {};
    float dampCoef[kLines] = {};
    float lfoPhase = 0.0f; // radians
    float lfoStep = 0.0f;
    int sweepWhole[kLines] = {};
    float sweepFrac[kLines] = {};
    float sweepStep[kLines] = {};
    float dryGain = 0.0f;
    float wetGain = 0.0f;
};

} // namespace tonegraph
