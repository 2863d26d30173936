// One track of the song: a synthesizer with 32 voices, an instrument-wide audio patch (its effect
// chain) and control patch, two event queues and a buffer pool. Everything that changes it
// arrives as an event; once per block it carries out its events and renders into the mix.
#pragma once

#include "engine/Event.h"
#include "engine/EventQueue.h"
#include "engine/Voice.h"
#include "graph/BufferPool.h"
#include "graph/Patch.h"

#include <array>
#include <memory>

namespace tonegraph {

inline constexpr int kVoiceCount = 32;
inline constexpr int kKeyCount = 128;
inline constexpr int kBlockFrames = 256;
inline constexpr float kSampleRate = 44100.0f;
inline constexpr int kInstrumentAudioSlots = 30;
inline constexpr int kInstrumentOutputSlot = 29;
inline constexpr int kInstrumentControlSlots = 16;
inline constexpr int kVoiceAudioSlots = 33;
inline constexpr int kVoiceOutputSlot = 32;
inline constexpr int kVoiceControlSlots = 32;

// Events that were not carried out because they named something that does not exist or a value
// outside its range, and posts dropped because a queue was full. A song loader reports them.
struct EventDiagnostics {
    int ignoredEvents = 0;
    int droppedPosts = 0;
};

class Instrument {
public:
    Instrument();
    ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    Voice& voice(int index) noexcept { return *voices[static_cast<std::size_t>(index)]; }
    const Voice& voice(int index) const noexcept { return *voices[static_cast<std::size_t>(index)]; }

    // --- Posting (everything that changes the instrument) -------------------------------------
    // Each returns false when the queue is full; the event is then dropped and counted.
    bool post(const Event& event) noexcept;
    bool postEdit(const EditCommand& command) noexcept;
    bool postParameter(int address, float value) noexcept;
    bool postRoute(const RouteCommand& command) noexcept;
    bool postNoteOn(int noteKey, int noteVelocity) noexcept;
    bool postNoteOff(int noteKey) noexcept;
    // Sets the target of controller A (which 0) or B (which 1): the value the controller's output
    // follows from the next block on.
    bool postController(int which, float value) noexcept;
    int pendingEvents() noexcept;

    // One processing pass: carries out every event whose delay has run out, in posting order, and
    // holds the others back. blockFrames: frames of the block about to be rendered (0 at build).
    void processEvents(int blockFrames) noexcept;

    // --- Set-up ------------------------------------------------------------------------------
    // Sample rate to the instrument, its voices and every module already built.
    void broadcastSampleRate(float rate);
    void setBlockSize(int frames);
    void setTempo(float beatsPerMinute) noexcept;
    // Called once after the song's build events have been processed.
    void broadcastFinishBuild();

    // --- Rendering ---------------------------------------------------------------------------
    // Carries out the pending events and, while the instrument sounds, renders one block and adds
    // it into master (two channels of the block length).
    void render(SignalBuffer& master) noexcept;
    // After every block: the song position moves on by one block.
    void advanceBeat() noexcept { beatPosition += beatsPerSecond * 0.00580498855561018f; }

    // --- Note handling (called by event dispatch; public for tests) ----------------------------
    void noteOn(int noteKey, int noteVelocity);
    void noteOff(int noteKey);
    void allNotesOff();
    // Setting number 1..5: mode, glide time, glide shape, retrigger velocity, velocity gain.
    void applySetting(int number, float value);
    int chooseVoice(int noteKey) const noexcept;
    void releaseKey(int noteKey);
    void removeKey(int noteKey) noexcept;
    void pushKey(int noteKey) noexcept;

    float tempo = 0.0f;
    float beatsPerSecond = 0.0f;
    float beatPosition = 0.0f;
    bool sounding = false;
    int mode = 0; // 0 polyphonic, 1 monophonic
    float glideTime = 0.0f;
    float glideShape = 0.0f;
    int retriggerVelocity = 0;
    int velocityGain = 0;
    std::unique_ptr<BufferPool> pool;

private:
    std::unique_ptr<EventQueue> incomingQueue;
    std::unique_ptr<EventQueue> spareQueue;

public:
    Patch audioPatch;
    Patch controlPatch;

private:
    std::array<std::unique_ptr<Voice>, kVoiceCount> voices;

public:
    Voice* currentVoice = nullptr;
    float sampleRate = 0.0f;
    int blockSize = 0;
    int keyStack[kKeyCount] = {};
    int keyCount = 0;
    float controlTargetA = 0.0f;
    float controlValueA = 0.0f;
    float controlTargetB = 0.0f;
    float controlValueB = 0.0f;
    float outputLevel = 0.0f;
    float silentTime = 0.0f; // seconds
    float silenceThreshold = 5e-05f;
    EventDiagnostics diagnostics;

private:
    void dispatch(Event& event);
    void setParameter(Event& event);
    void editPatch(const EditCommand& command);
    void editRoute(RouteCommand& command);
    void clearPatches();
    void startSounding() noexcept;
};

} // namespace tonegraph
