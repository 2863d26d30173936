// Construction, note handling (key stack, polyphonic and monophonic modes, voice choice) and
// the instrument settings.
#include "engine/Instrument.h"

#include "dsp/Maths.h"
#include "modules/oscillators/BlepTable.h"
#include "modules/oscillators/GradientNoise.h"
#include "modules/oscillators/InterpolationKernel.h"

#include <cmath>

namespace tonegraph {

Instrument::Instrument()
    : pool(std::make_unique<BufferPool>(2, kBlockFrames)), incomingQueue(std::make_unique<EventQueue>()),
      spareQueue(std::make_unique<EventQueue>()), audioPatch(true, kInstrumentAudioSlots, pool.get()),
      controlPatch(false, kInstrumentControlSlots, nullptr) {
    for (auto& slot : voices) {
        slot = std::make_unique<Voice>(*this);
    }
    voices[0]->isFirstVoice = true;
    // The program-wide tables are built by the first instrument, before any sound is rendered.
    blepTable();
    audioPatch.outputSlot = kInstrumentOutputSlot;
    audioPatch.forwardStart = false;
    audioPatch.trackActivity = true;
    controlPatch.reachableOnly = false;
    interpolationKernel();
    gradientNoise();
}

Instrument::~Instrument() = default;

void Instrument::removeKey(int noteKey) noexcept {
    for (int i = 0; i < keyCount; ++i) {
        if (keyStack[i] == noteKey) {
            for (int j = i + 1; j < keyCount; ++j) {
                keyStack[j - 1] = keyStack[j];
            }
            --keyCount;
            return;
        }
    }
}

void Instrument::pushKey(int noteKey) noexcept {
    removeKey(noteKey);
    // Keys are 0..127 and occur once each, so the stack never overflows; the check keeps it so for
    // any caller.
    if (keyCount < kKeyCount) {
        keyStack[keyCount++] = noteKey;
    }
}

void Instrument::releaseKey(int noteKey) {
    for (auto& v : voices) {
        if (v->key == noteKey && v->gate) {
            v->releaseNote();
        }
    }
}

int Instrument::chooseVoice(int noteKey) const noexcept {
    for (int i = 0; i < kVoiceCount; ++i) {
        if (!voices[static_cast<std::size_t>(i)]->isBusy()) {
            return i;
        }
    }
    // All voices busy: steal the one that matters least. Released voices, voices already playing
    // this key and quiet voices score high.
    int best = 0;
    int bestScore = 0;
    for (int i = 0; i < kVoiceCount; ++i) {
        const Voice& v = *voices[static_cast<std::size_t>(i)];
        double score = (v.gate ? 0.0 : 400.0) + (v.key == noteKey ? 400.0 : 0.0) +
                       500.0 * maths::exp(-0.5 * (static_cast<double>(v.level[0]) + v.level[1]));
        if (!(score >= 0.0)) {
            score = 0.0; // NaN levels
        } else if (score > 1300.0) {
            score = 1300.0; // negative levels cannot occur; keep the conversion defined anyway
        }
        const int whole = static_cast<int>(score);
        if (whole > bestScore) {
            bestScore = whole;
            best = i;
        }
    }
    // With no score above 0, voice 0 is taken.
    return best;
}

void Instrument::startSounding() noexcept {
    outputLevel = 0.0f;
    sounding = true;
    silentTime = 0.0f;
}

void Instrument::noteOn(int noteKey, int noteVelocity) {
    pushKey(noteKey);
    if (mode == 0) {
        startSounding();
        releaseKey(noteKey);
        Voice& v = *voices[static_cast<std::size_t>(chooseVoice(noteKey))];
        v.startNote(noteKey, noteVelocity, false);
        currentVoice = &v;
        return;
    }
    if (mode != 1) {
        return;
    }
    // A current voice that has ended through its patch is no voice: the next note starts afresh
    // instead of gliding a silent voice.
    if (currentVoice != nullptr && !currentVoice->isBusy()) {
        currentVoice = nullptr;
    }
    const bool retrigger = noteVelocity >= retriggerVelocity;
    if (currentVoice != nullptr && !retrigger) {
        currentVoice->glideTo(noteKey, glideTime, glideShape);
        return;
    }
    startSounding();
    Voice& v = *voices[static_cast<std::size_t>(chooseVoice(noteKey))];
    if (retrigger) {
        if (currentVoice != nullptr && currentVoice != &v) {
            currentVoice->releaseNote();
        }
        keyCount = 0;
        pushKey(noteKey);
    }
    currentVoice = &v;
    v.startNote(noteKey, noteVelocity, true);
}

void Instrument::noteOff(int noteKey) {
    removeKey(noteKey);
    if (mode == 0) {
        releaseKey(noteKey);
        currentVoice = nullptr;
        if (keyCount > 0) {
            const int top = keyStack[keyCount - 1];
            for (auto& v : voices) {
                if (v->key == top && v->isBusy()) {
                    currentVoice = v.get();
                }
            }
        }
        return;
    }
    if (keyCount == 0) {
        if (currentVoice != nullptr) {
            currentVoice->releaseNote();
        }
        currentVoice = nullptr;
    } else if (currentVoice != nullptr) {
        currentVoice->glideTo(keyStack[keyCount - 1], glideTime, glideShape);
    }
}

void Instrument::allNotesOff() {
    keyCount = 0;
    currentVoice = nullptr;
    for (auto& v : voices) {
        if (v->gate) {
            v->releaseNote();
        }
    }
}

void Instrument::applySetting(int number, float value) {
    switch (number) {
    case 1: {
        // Only polyphonic (0) and monophonic (1) exist; anything else is ignored.
        if (!(value > -1.0f && value < 2.0f)) {
            ++diagnostics.ignoredEvents;
            return;
        }
        mode = static_cast<int>(value);
        if (mode == 1) {
            for (auto& v : voices) {
                if (v.get() != currentVoice && v->gate) {
                    removeKey(v->key);
                    v->releaseNote();
                }
            }
        }
        return;
    }
    case 2:
        glideTime = value;
        return;
    case 3:
        glideShape = value;
        return;
    case 4:
    case 5: {
        // Integer settings: truncated; values beyond int range are clamped to it.
        const float clamped =
            std::isnan(value) ? 0.0f : std::fmax(-2147483520.0f, std::fmin(value, 2147483520.0f));
        (number == 4 ? retriggerVelocity : velocityGain) = static_cast<int>(clamped);
        return;
    }
    default:
        ++diagnostics.ignoredEvents;
        return;
    }
}

} // namespace tonegraph
