// The per-block render of an instrument and the set-up broadcasts that reach every module.
#include "engine/Instrument.h"

#include <cmath>

namespace tonegraph {

namespace {
constexpr float kControlFollowRate = 9.0f; // largest change of a control value per second
constexpr float kControlFollowGain = 2.5f; // per unit of the rate step: 13 % of the distance per block
constexpr float kLevelFactor = 0.707106f;
constexpr double kLevelSmoothing = 0.025; // one-pole coefficient per frame, applied in double
constexpr int kVoiceInputKind = 4;

// Moves value toward target by gain x step of the remaining distance, at most step.
float follow(float value, float target, float step) noexcept {
    float d = (target - value) * step * kControlFollowGain;
    d = d < -step ? -step : (d < step ? d : step);
    return value + d;
}
} // namespace

void Instrument::broadcastSampleRate(float rate) {
    sampleRate = rate;
    for (auto& v : voices) {
        v->setSampleRate(rate);
    }
    audioPatch.setSampleRateAll(rate);
    controlPatch.setSampleRateAll(rate);
}

void Instrument::setBlockSize(int frames) {
    blockSize = frames;
    for (auto& v : voices) {
        v->blockSize = frames;
        v->controlPatch.setBlockSizeAll(frames);
        v->audioPatch.setBlockSizeAll(frames);
    }
}

void Instrument::setTempo(float beatsPerMinute) noexcept {
    tempo = beatsPerMinute;
    beatsPerSecond = tempo * 0.016666668f;
    beatPosition = 0.0f;
}

void Instrument::broadcastFinishBuild() {
    controlPatch.finishBuildAll();
    for (auto& v : voices) {
        v->controlPatch.finishBuildAll();
        v->audioPatch.finishBuildAll();
    }
    audioPatch.finishBuildAll();
}

void Instrument::render(SignalBuffer& master) noexcept {
    const int frames = master.length;
    processEvents(frames);
    if (!sounding) {
        return;
    }
    const float step = static_cast<float>(frames) / sampleRate * kControlFollowRate;
    controlValueA = follow(controlValueA, controlTargetA, step);
    controlValueB = follow(controlValueB, controlTargetB, step);

    controlPatch.process(frames);

    // Only the voice-input module owns a buffer that no other module borrows, so only it can
    // carry the voice sum while the voices reuse the pool.
    SignalBuffer* voiceSum = nullptr;
    if (Module* input = audioPatch.moduleAt(0); input != nullptr && input->typeCode == kVoiceInputKind) {
        voiceSum = input->outputs[0];
    }
    int renderedVoices = 0;
    if (voiceSum != nullptr) {
        voiceSum->clear();
        for (auto& v : voices) {
            if (v->isBusy()) {
                v->render(*voiceSum, frames);
                ++renderedVoices;
            }
        }
    }

    audioPatch.process(frames);

    if (Module* output = audioPatch.outputModule(); output != nullptr && output->outputs[0] != nullptr) {
        const SignalBuffer& out = *output->outputs[0];
        out.addInto(master);
        float levelValue = outputLevel;
        const float* left = out.channel[0];
        for (int i = 0; i < out.length; ++i) {
            const float c = left[i];
            levelValue = static_cast<float>(levelValue + (std::abs((c + c) * kLevelFactor) - levelValue) *
                                                             kLevelSmoothing);
        }
        outputLevel = levelValue;
    }
    if (outputLevel > silenceThreshold) {
        silentTime = 0.0f;
    } else {
        silentTime += static_cast<float>(frames) / sampleRate;
    }
    const float tail = voice(0).audioPatch.latency() + audioPatch.latency();
    if (renderedVoices == 0 && tail < silentTime) {
        sounding = false;
    }
}

} // namespace tonegraph
