// The base of every unit that sits in a patch slot: the link to its voice and instrument, the
// rates, up to four input connections and four outputs, the parameter records, the marks the
// patch uses for scheduling, buffer sharing and the still-sounding test, and the cached latency.
// Kinds override the eleven operations below; the base gives each a neutral behaviour.
#pragma once

#include "graph/ParamState.h"
#include "graph/SignalBuffer.h"

#include <memory>

namespace tonegraph {

class Instrument;
class Voice;
class Module;

inline constexpr int kMaxInputs = 4;
inline constexpr int kMaxOutputs = 4;

struct InputConnection {
    Module* source = nullptr; // null: unconnected
    int outputIndex = -1;
};

// The finest breakpoint grid among a module's modulation sources: points per block and the
// frames between them.
struct ModulationGrid {
    int points = 1;
    int step = 0;
};

class Module {
public:
    // voice: null for the instrument's own patches. slot: the build event's slot (its processing
    // position). typeCode: the kind code it was created with. Counts are the kind's fixed numbers.
    Module(Voice* voice, Instrument* instrument, int slot, int typeCode, int outputCount, int inputCount,
           int paramCount);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Renders one block of frames (the block size) into the outputs.
    virtual void process(int frames) noexcept;
    // index: the kind's parameter number from 1; value as sent by the song.
    virtual void setParameter(int index, float value);
    // A note starts in the module's voice. The base clears every parameter's smoothing.
    virtual void start(int key, int velocity);
    // The note of the module's voice is released.
    virtual void release();
    // Hz. The base stores it and passes it to every parameter record.
    virtual void setSampleRate(float rate);
    virtual void setBlockSize(int frames);
    // Whether the module still contributes sound; mark records a positive answer for the rest of
    // one evaluation (see activeMark).
    virtual bool isActive(bool mark);
    // Whether the module's signal can end by itself (true when every live source can).
    virtual bool mayEnd();
    // Seconds of sound the module and its sources can still produce after their input falls
    // silent: ownLatency plus the largest source latency, cached until the patch invalidates it.
    virtual float latency();
    virtual float ownLatency();
    // Called once after the song has been built.
    virtual void finishBuild();

    // An input is live when it is connected to a module in an earlier slot.
    bool isInputLive(int i) const noexcept {
        return i >= 0 && i < kMaxInputs && inputs[i].source != nullptr && inputs[i].source->slot < slot;
    }
    // The output buffer feeding live input i, or null.
    SignalBuffer* inputBuffer(int i) const noexcept;
    Module* inputModule(int i) const noexcept { return isInputLive(i) ? inputs[i].source : nullptr; }
    // Marks this module and, depth first, every module feeding it through live inputs.
    void markReachable() noexcept;
    // For control modules that take their rate from their inputs: the largest input rate (mode 0),
    // twice it (mode 1) or the module's own (other modes) lays out output 0, zeroed.
    void prepareControlOutput(int inputsToScan, int mode, int frames) noexcept;
    // The activity test shared by most audio kinds: active when the source of input 0 is (a
    // module with nothing connected is silent).
    bool isActiveThroughInput(bool mark) noexcept { return isActiveThroughInputs(1, mark); }
    // Active when the source of any of the first count inputs is.
    bool isActiveThroughInputs(int count, bool mark) noexcept;
    // The module in the same slot of voice 0's audio patch (kinds that share big tables keep them
    // there); null for modules outside a voice audio patch.
    Module* firstVoiceTwin() const noexcept;

    // --- Parameters --------------------------------------------------------------------------
    // The sum of the parameter's routes at a frame position of the block, plus its smoothing offset
    // when withOffset. param: 0-based record index.
    float modulationAt(int param, int position, bool withOffset) const noexcept;
    // Advances every parameter's smoothing by one block; kinds call it first thing in process.
    void advanceAllSmoothing(int frames) noexcept;
    // A kind's setParameter reports a change of a modulatable parameter before storing it: while the
    // module sounds the change glides, otherwise it jumps.
    void noteParameterChange(int param, float newValue, float oldValue) noexcept;
    // The source with the most breakpoints per block among the routes of every parameter (or of
    // one parameter); {1, defaultStep} when none has more than one.
    ModulationGrid finestModulationGrid(int defaultStep) const noexcept;
    ModulationGrid finestModulationGrid(int param, int defaultStep) const noexcept;
    // Whether the module counts as sounding for parameter smoothing.
    bool isSounding() const noexcept;

    float controlRate = 0.0f;
    bool hasRun = false;
    std::unique_ptr<ParamState[]> params;
    Voice* voice;
    Instrument* instrument;
    int blockSize = 0;
    float sampleRate = 0.0f;
    int outputCount;
    int paramCount;
    int slot;
    SignalBuffer* outputs[kMaxOutputs] = {};
    int consumerCount[kMaxOutputs] = {};
    bool reachable = false;
    bool activeMark = false;
    bool releaseInputsFirst = true;
    float latencyCache = 0.0f;
    bool latencyKnown = false; // latencyCache holds this query's answer
    int typeCode;
    int inputCount;
    InputConnection inputs[kMaxInputs];
    // Output buffers the module owns (unpooled patches, and kinds that keep their own).
    std::unique_ptr<SignalBuffer> ownedOutputs[kMaxOutputs];
};

} // namespace tonegraph
