/*
 * Gives every module kind its default behaviour and the shared graph queries. Latency and may-end
 * answers recurse through live inputs toward earlier slots, so the recursion always stops, and
 * each module caches its latency until the patch clears the cache. The activity test records its
 * answer in activeMark, and the patch clears those marks before each evaluation. Parameter values
 * are read as the stored value plus modulationAt, which sums the routes' control outputs with the
 * smoothing offset that noteParameterChange sets and advanceAllSmoothing decays.
 */
#include "graph/Module.h"

#include "engine/Instrument.h"
#include "engine/Voice.h"

#include <cmath>

namespace tonegraph {

namespace {
// Tails are kept finite so that an instrument always falls silent eventually: an hour is far
// beyond any sound the song can make.
constexpr float kMaxLatency = 3600.0f;
// Parameter values beyond this never glide: their difference would swamp float precision.
constexpr float kLargestSmoothedValue = 100000000.0f;
} // namespace

// Output pointers stay null here; the patch fills them when it creates the module or assigns
// buffers.
Module::Module(Voice* ownerVoice, Instrument* ownerInstrument, int slotNumber, int kindCode, int outputs_,
               int inputs_, int params_)
    : params(std::make_unique<ParamState[]>(static_cast<std::size_t>(params_))), voice(ownerVoice),
      instrument(ownerInstrument), outputCount(outputs_), paramCount(params_), slot(slotNumber),
      typeCode(kindCode), inputCount(inputs_) {}

Module::~Module() = default;

void Module::process(int) noexcept {}
void Module::setParameter(int, float) {}

// Clearing the offsets makes a new note begin exactly at the stored parameter values instead of
// finishing a glide left over from the last note.
void Module::start(int, int) {
    for (int p = 0; p < paramCount; ++p) {
        params[p].clearSmoothing();
    }
}

void Module::release() {}

void Module::setSampleRate(float rate) {
    sampleRate = rate;
    for (int p = 0; p < paramCount; ++p) {
        params[p].sampleRate = rate;
    }
}

void Module::setBlockSize(int frames) {
    blockSize = frames;
}

bool Module::isActive(bool) {
    return true;
}

// A module with no live inputs answers true.
bool Module::mayEnd() {
    for (int i = 0; i < kMaxInputs; ++i) {
        if (isInputLive(i) && !inputs[i].source->mayEnd()) {
            return false;
        }
    }
    return true;
}

float Module::latency() {
    if (latencyKnown) {
        return latencyCache;
    }
    float longest = 0.0f;
    for (int i = 0; i < kMaxInputs; ++i) {
        if (isInputLive(i)) {
            const float sourceLatency = inputs[i].source->latency();
            if (sourceLatency > longest) {
                longest = sourceLatency;
            }
        }
    }
    // Example: an own latency of 0.5 with sources at 1.0 and 2.0 gives 2.5; only the longest
    // source counts.
    float total = ownLatency() + longest;
    if (!(total >= 0.0f)) {
        total = 0.0f; // NaN or negative
    } else if (total > kMaxLatency) {
        total = kMaxLatency;
    }
    latencyCache = total;
    latencyKnown = true;
    return total;
}

float Module::ownLatency() {
    return 0.0f;
}
void Module::finishBuild() {}

SignalBuffer* Module::inputBuffer(int i) const noexcept {
    if (!isInputLive(i)) {
        return nullptr;
    }
    const InputConnection& input = inputs[i];
    // A connection can name an output index that the source does not have; it then reads as no
    // buffer.
    if (input.outputIndex < 0 || input.outputIndex >= input.source->outputCount) {
        return nullptr;
    }
    return input.source->outputs[input.outputIndex];
}

bool Module::isActiveThroughInputs(int count, bool mark) noexcept {
    if (activeMark) {
        return true;
    }
    // With mark false only a mark set earlier in this evaluation counts.
    for (int i = 0; i < count && i < kMaxInputs && !activeMark; ++i) {
        // Inputs are asked in order, and the loop stops at the first one that sets the mark.
        if (isInputLive(i) && inputs[i].source->isActive(mark) && mark) {
            activeMark = true;
        }
    }
    return activeMark;
}

// There is no visited check, so a module that feeds several paths is walked once per path; the
// patch clears every flag before it calls this.
void Module::markReachable() noexcept {
    reachable = true;
    for (int i = 0; i < inputCount && i < kMaxInputs; ++i) {
        if (isInputLive(i)) {
            inputs[i].source->markReachable();
        }
    }
}

void Module::prepareControlOutput(int inputsToScan, int mode, int frames) noexcept {
    float fastest = 0.0f;
    for (int i = 0; i < inputsToScan && i < kMaxInputs; ++i) {
        if (isInputLive(i) && inputs[i].source->controlRate > fastest) {
            fastest = inputs[i].source->controlRate;
        }
    }
    // Example: inputs at 100 and 250 give 250 in mode 0 and 500 in mode 1; any other mode keeps
    // the current controlRate.
    if (mode == 0) {
        controlRate = fastest;
    } else if (mode == 1) {
        controlRate = fastest + fastest;
    }
    SignalBuffer& output = *outputs[0];
    output.layoutControl(controlRate, sampleRate, frames);
    for (int i = 0; i < output.length; ++i) {
        output.channel[0][i] = 0.0f;
    }
    output.controlEnd = 0.0f;
}

Module* Module::firstVoiceTwin() const noexcept {
    if (voice == nullptr || instrument == nullptr) {
        return nullptr;
    }
    return instrument->voice(0).audioPatch.moduleAt(slot % 1000);
}

// The offset ramps linearly across the block, so with offset 2 and offsetSlope -0.01, position 100
// adds 1.0.
float Module::modulationAt(int param, int position, bool withOffset) const noexcept {
    const ParamState& state = params[param];
    float sum = 0.0f;
    for (const ModRoute& route : state.routes) {
        if (route.source != nullptr) {
            sum += route.amount * route.source->outputs[0]->sampleAt(position);
        }
    }
    if (withOffset) {
        sum += state.offset + static_cast<float>(position) * state.offsetSlope;
    }
    return sum;
}

void Module::advanceAllSmoothing(int frames) noexcept {
    for (int p = 0; p < paramCount; ++p) {
        params[p].advanceSmoothing(frames);
    }
}

// Voice modules count only once their voice has rendered, so a change made before the first block
// jumps instead of gliding.
bool Module::isSounding() const noexcept {
    if (voice != nullptr) {
        return voice->isBusy() && voice->rendered;
    }
    return hasRun;
}

void Module::noteParameterChange(int param, float newValue, float oldValue) noexcept {
    if (param < 0 || param >= paramCount) {
        return;
    }
    ParamState& state = params[param];
    if (isSounding() && std::abs(newValue) <= kLargestSmoothedValue &&
        std::abs(oldValue) <= kLargestSmoothedValue) {
        // The offset takes up the jump so the value that is heard stays put and then glides: with
        // old 100, new 200 and no earlier smoothing, the offset becomes -100, and stored plus
        // offset still gives 100.
        state.offset = state.offset + state.offsetStep + oldValue - newValue;
    } else {
        state.clearSmoothing();
    }
}

ModulationGrid Module::finestModulationGrid(int param, int defaultStep) const noexcept {
    ModulationGrid grid{1, defaultStep};
    // The source with more breakpoints wins; on a tie the earlier route is kept. Routes with
    // lengths 4 and 16 give the grid of the 16.
    for (const ModRoute& route : params[param].routes) {
        if (route.source != nullptr) {
            const SignalBuffer& output = *route.source->outputs[0];
            if (output.length > grid.points) {
                grid = {output.length, output.controlStep};
            }
        }
    }
    return grid;
}

ModulationGrid Module::finestModulationGrid(int defaultStep) const noexcept {
    ModulationGrid grid{1, defaultStep};
    for (int p = 0; p < paramCount; ++p) {
        const ModulationGrid own = finestModulationGrid(p, defaultStep);
        if (own.points > grid.points) {
            grid = own;
        }
    }
    return grid;
}

} // namespace tonegraph
