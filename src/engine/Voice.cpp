#include "engine/Voice.h"

#include "dsp/Maths.h"
#include "engine/Instrument.h"
#include "modules/control/EnvelopeAmpModule.h"

#include <cmath>

namespace tonegraph {

namespace {
// 2 pi / 44100 in single precision: one-pole coefficient per hertz of cutoff.
constexpr float kRadiansPerHertz = 0.00014247587f;

// A voice whose patch has ended runs on while a block of its output peaks above this level: the
// level at which the envelope amplifier ends a voice, -72 dB against full scale. A ringing voice
// thus stops no louder than one that its envelope ends with nothing after the amplifier; after
// the master factor that is about two steps of the 16-bit output, no audible step. The song's
// silence threshold is not used: it is for the instrument's smoothed output after its effect
// chain, where the voices sum, and about 17 dB lower, which would keep every tail running much
// longer for nothing that can be heard.
constexpr float kRingEndLevel = EnvelopeAmpModule::kEndLevel;

// Largest magnitude among the first frames of a buffer's channels (at most two).
float blockPeak(const SignalBuffer& buffer, int frames) noexcept {
    float peak = 0.0f;
    for (int c = 0; c < buffer.channelCount && c < 2; ++c) {
        const float* samples = buffer.channel[c];
        for (int i = 0; i < frames; ++i) {
            const float magnitude = std::abs(samples[i]);
            peak = magnitude > peak ? magnitude : peak;
        }
    }
    return peak;
}
} // namespace

Voice::Voice(Instrument& owner)
    : instrument(&owner), audioPatch(true, kVoiceAudioSlots, owner.pool.get()),
      controlPatch(false, kVoiceControlSlots, nullptr) {
    controlPatch.forwardStart = true;
    audioPatch.outputSlot = kVoiceOutputSlot;
    audioPatch.forwardStart = true;
    audioPatch.trackActivity = true;
    audioPatch.trackMayEnd = true;
    controlPatch.reachableOnly = false;
    pitch.allocateChannels(1, kBlockFrames);
}

void Voice::startNote(int noteKey, int noteVelocity, bool glide) {
    controlPatch.startAll(noteKey, noteVelocity);
    audioPatch.startAll(noteKey, noteVelocity);
    velocity = noteVelocity;
    patchActive = audioPatch.active;
    ringing = false;
    ringTime = 0.0f;
    key = noteKey;
    gate = true;
    rendered = false;
    dcState[0] = dcState[1] = 0.0f;
    level[0] = level[1] = 0.0f;
    glideStart = glidePitch = static_cast<float>(noteKey);
    glideProgress = 0.0f;
    glideOn = glide;
    glideTime = 1.0f;
    glideShape = 0.5f;
}

void Voice::releaseNote() {
    if (!gate) {
        return;
    }
    controlPatch.releaseAll();
    audioPatch.releaseAll();
    gate = false;
    patchActive = audioPatch.active;
}

void Voice::glideTo(int noteKey, float time, float shape) noexcept {
    glideOn = true;
    glideTime = time;
    key = noteKey;
    glideShape = shape;
    glideStart = glidePitch;
    glideProgress = 0.0f;
}

void Voice::computeBlockPitch(int frames) noexcept {
    pitch.length = 1;
    pitch.controlStep = frames;
    if (!glideOn) {
        pitch.channel[0][0] = pitch.controlEnd = static_cast<float>(key);
        return;
    }
    pitch.channel[0][0] = glidePitch;
    float t = glideProgress + 1.0f / sampleRate / glideTime * static_cast<float>(frames);
    if (t < 0.0f) {
        t = 0.0f;
    } else if (!(t <= 1.0f)) {
        t = 1.0f; // also a zero glide time (infinite step) or NaN: arrive at once
    }
    glideProgress = t;
    // The curve w(t) = t / (t + (1 - 1/shape)(t - 1)) runs from 0 to 1 with w(0.5) = shape. Shapes
    // outside (0, 1] would put a pole inside the glide: they glide in a straight line instead.
    const float shape = glideShape > 0.0f && glideShape <= 1.0f ? glideShape : 0.5f;
    float w = 1.0f;
    if (t < 1.0f) {
        w = t <= 0.0f ? 0.0f : t / (t + (1.0f - 1.0f / shape) * (t - 1.0f));
    }
    glidePitch = glideStart + w * (static_cast<float>(key) - glideStart);
    pitch.controlEnd = glidePitch;
}

void Voice::render(SignalBuffer& sum, int frames) noexcept {
    rendered = true;
    computeBlockPitch(frames);
    controlPatch.process(frames);
    audioPatch.process(frames);
    // Only a voice whose patch has ended looks at its output's peak: the hot path pays nothing.
    const bool ended = endByPatch && !audioPatch.active;
    float endedPeak = 0.0f;
    if (Module* output = audioPatch.outputModule(); output != nullptr && output->outputs[0] != nullptr) {
        SignalBuffer& out = *output->outputs[0];
        if (instrument->velocityGain == 1) {
            // 40 dB of range: 0.01 at velocity 0, unity at 127.
            const double gain = maths::pow(10.0, (velocity * 40 * 0.007874015748031496 - 40.0) * 0.05);
            for (int c = 0; c < out.channelCount && c < 2; ++c) {
                float* samples = out.channel[c];
                for (int i = 0; i < frames; ++i) {
                    samples[i] = static_cast<float>(samples[i] * gain);
                }
            }
        }
        out.addNoise();
        // A one-pole high-pass at dcCutoff and a level follower of its output, both channels in
        // one pass (each channel's arithmetic is its own).
        if (out.channelCount == 2) {
            float* left = out.channel[0];
            float* right = out.channel[1];
            float dcLeft = dcState[0];
            float dcRight = dcState[1];
            float levelLeft = level[0];
            float levelRight = level[1];
            const float dcK = dcCoefficient;
            const float levelK = levelCoefficient;
            const float levelKeep = 1.0f - levelK;
            for (int i = 0; i < out.length; ++i) {
                const float dLeft = left[i] - dcLeft;
                const float dRight = right[i] - dcRight;
                levelLeft = std::abs(dLeft) * levelK + levelKeep * levelLeft;
                levelRight = std::abs(dRight) * levelK + levelKeep * levelRight;
                dcLeft += dcK * dLeft;
                dcRight += dcK * dRight;
                left[i] = dLeft;
                right[i] = dRight;
            }
            dcState[0] = dcLeft;
            dcState[1] = dcRight;
            level[0] = levelLeft;
            level[1] = levelRight;
        } else {
            float* samples = out.channel[0];
            float dc = dcState[0];
            float lvl = level[0];
            for (int i = 0; i < out.length; ++i) {
                const float d = samples[i] - dc;
                lvl = std::abs(d) * levelCoefficient + (1.0f - levelCoefficient) * lvl;
                dc += dcCoefficient * d;
                samples[i] = d;
            }
            dcState[0] = dc;
            level[0] = lvl;
        }
        if (ended) {
            endedPeak = blockPeak(out, out.length < frames ? out.length : frames);
        }
        out.addInto(sum);
    }
    patchActive = audioPatch.active;
    if (!ended) {
        ringing = false;
        ringTime = 0.0f;
    } else {
        // The block just rendered is heard whole; the voice stops after the first block that
        // stayed at or below the end level (a NaN peak counts as silent), or once the bound is
        // reached.
        ringTime += static_cast<float>(frames) / sampleRate;
        ringing = endedPeak > kRingEndLevel && ringTime < kMaxRingTime;
    }
}

void Voice::setSampleRate(float rate) {
    sampleRate = rate;
    audioPatch.setSampleRateAll(rate);
    controlPatch.setSampleRateAll(rate);
    dcCoefficient = dcCutoff * kRadiansPerHertz;
    levelCoefficient = kRadiansPerHertz * levelCutoff;
}

} // namespace tonegraph
