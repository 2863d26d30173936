// Helpers for the control-module tests: building control modules into an instrument through its
// events, reading a control output frame by frame, and finding level crossings in a signal.
#pragma once

#include "engine/TestModules.h"

#include <cmath>
#include <vector>

namespace tonegraph::testing {

// The control output of a module at every frame of the last block, as a reader sees it.
inline std::vector<float> framesOf(const Module& module, int frames = kBlockFrames) {
    std::vector<float> values(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        values[static_cast<std::size_t>(i)] = module.outputs[0]->sampleAt(i);
    }
    return values;
}

// Appends one block of a module's control output, frame by frame.
inline void appendFrames(const Module& module, std::vector<float>& signal, int frames = kBlockFrames) {
    for (int i = 0; i < frames; ++i) {
        signal.push_back(module.outputs[0]->sampleAt(i));
    }
}

// Positions (in frames, with linear interpolation between frames) where the signal rises through
// level.
inline std::vector<double> risingCrossings(const std::vector<float>& signal, double level) {
    std::vector<double> crossings;
    for (std::size_t i = 1; i < signal.size(); ++i) {
        const double a = signal[i - 1];
        const double b = signal[i];
        if (a < level && b >= level) {
            crossings.push_back(static_cast<double>(i - 1) + (level - a) / (b - a));
        }
    }
    return crossings;
}

// Mean distance between the first and last of a run of crossings.
inline double meanPeriod(const std::vector<double>& crossings) {
    return (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1);
}

inline EditCommand createCommand(int patchKind, int typeCode, int slot) {
    EditCommand command;
    command.patchKind = patchKind;
    command.op = kCreateModule;
    command.moduleType = typeCode;
    command.sourceModule = slot;
    return command;
}

// SetParameter address of parameter index of a control slot (below 16: the instrument's, from 16 on:
// every voice's).
inline int controlAddress(int slot, int index) {
    return kControlPatch * 1000000 + slot * 1000 + index * 10;
}

// An instrument with a voice-sum input in audio slot 0 (so its voices render) and nothing else.
inline std::unique_ptr<Instrument> makeRenderingInstrument() {
    auto instrument = makeInstrument();
    instrument->postEdit(createCommand(kInstrumentAudioPatch, 4, 0));
    instrument->processEvents(0);
    return instrument;
}

} // namespace tonegraph::testing
