// Modules that exist only for the engine's tests: a constant source, a pass-through, a module
// that records the calls it gets, a voice-sum input and a control ramp.
#pragma once

#include "engine/Instrument.h"
#include "graph/Module.h"

#include <memory>
#include <string>
#include <vector>

namespace tonegraph::testing {

// Writes `value` (parameter 1) to every sample of its output; reports the calls it gets.
class RecordingModule : public Module {
public:
    RecordingModule(Voice* v, Instrument* i, int slot, int inputs = 4, int outputs = 1, int params = 4,
                    int typeCode = 100)
        : Module(v, i, slot, typeCode, outputs, inputs, params) {}

    void process(int frames) noexcept override {
        ++processCount;
        if (recordOrder) {
            processOrder().push_back(slot);
        }
        for (int j = 0; j < outputCount; ++j) {
            if (SignalBuffer* out = outputs[j]) {
                for (int c = 0; c < out->channelCount; ++c) {
                    for (int n = 0; n < frames; ++n) {
                        float sum = value;
                        for (int in = 0; in < inputCount; ++in) {
                            if (const SignalBuffer* source = inputBuffer(in)) {
                                sum += source->channel[c][n];
                            }
                        }
                        out->channel[c][n] = sum;
                    }
                }
            }
        }
    }
    void setParameter(int index, float newValue) override {
        parameterCalls.emplace_back(index, newValue);
        if (index == 1) {
            value = newValue;
        }
    }
    void start(int key, int velocity) override {
        Module::start(key, velocity);
        ++startCount;
        lastStart = {key, velocity};
    }
    void release() override { ++releaseCount; }
    bool isActive(bool mark) override {
        if (activeMark) {
            return true;
        }
        if (alwaysActive) {
            activeMark = mark;
            return true;
        }
        return false;
    }
    bool mayEnd() override { return canEnd; }
    float ownLatency() override {
        ++latencyQueries;
        return ownTail;
    }
    void finishBuild() override { ++finishBuildCount; }

    static std::vector<int>& processOrder() {
        static std::vector<int> order;
        return order;
    }

    bool recordOrder = false; // appends to processOrder (which allocates)
    float value = 0.0f;
    bool alwaysActive = true;
    bool canEnd = true;
    float ownTail = 0.0f;
    int processCount = 0;
    int releaseCount = 0;
    int latencyQueries = 0;
    int finishBuildCount = 0;
    int startCount = 0;
    std::pair<int, int> lastStart{-1, -1};
    std::vector<std::pair<int, float>> parameterCalls;
};

// The instrument audio patch's voice-sum input: kind code 4, a stereo block buffer of its own.
class TestVoiceInput : public Module {
public:
    TestVoiceInput(Instrument* i, int slot) : Module(nullptr, i, slot, 4, 1, 0, 0) {
        own = std::make_unique<SignalBuffer>(2, kBlockFrames);
        outputs[0] = own.get();
    }
    std::unique_ptr<SignalBuffer> own;
};

// A control source: output 0 in the control layout, a ramp from `from` to `to` over each block
// with `rate` deciding its breakpoints.
class ControlRamp : public Module {
public:
    ControlRamp(Voice* v, Instrument* i, int slot) : Module(v, i, slot, 101, 1, 0, 0) {}
    void process(int frames) noexcept override {
        SignalBuffer& out = *outputs[0];
        out.layoutControl(controlRate, sampleRate, frames);
        for (int n = 0; n < out.length; ++n) {
            out.channel[0][n] = from + (to - from) * static_cast<float>(n * out.controlStep) / frames;
        }
        out.controlEnd = to;
    }
    float from = 0.0f;
    float to = 0.0f;
};

// Places a module into a patch the way the factory does, without a kind table.
template <typename T>
T& placeModule(Patch& patch, std::unique_ptr<T> module, float sampleRate = kSampleRate,
               int blockSize = kBlockFrames) {
    T& placed = *module;
    const int slot = placed.slot;
    patch.place(slot, std::move(module));
    placed.setSampleRate(sampleRate);
    placed.setBlockSize(blockSize);
    EditCommand create;
    create.op = kCreateModule;
    create.sourceModule = slot;
    patch.applyBuildCommand(create, nullptr);
    patch.markReachable();
    patch.assignBuffers();
    return placed;
}

inline EditCommand connectCommand(int patchKind, int sourceSlot, int sourceOutput, int targetSlot,
                                  int targetInput) {
    EditCommand command;
    command.patchKind = patchKind;
    command.op = kConnect;
    command.sourceModule = sourceSlot;
    command.sourceOutput = sourceOutput;
    command.targetModule = targetSlot;
    command.targetInput = targetInput;
    return command;
}

// An instrument prepared as at start-up: sample rate, block size and tempo set.
inline std::unique_ptr<Instrument> makeInstrument() {
    auto instrument = std::make_unique<Instrument>();
    instrument->broadcastSampleRate(kSampleRate);
    instrument->setBlockSize(kBlockFrames);
    instrument->setTempo(230.0f);
    return instrument;
}

} // namespace tonegraph::testing
