// One note of an instrument: its voice audio and voice control patches, its pitch signal, a DC
// blocker and level follower on its output, and its glide state.
#pragma once

#include "graph/Patch.h"
#include "graph/SignalBuffer.h"

namespace tonegraph {

class Instrument;

class Voice {
public:
    explicit Voice(Instrument& owner);

    // Longest a voice runs on after its audio patch has reported its end (seconds): a filter
    // that rings after the envelope amplifier is heard out, one that oscillates by itself still
    // frees the voice.
    static constexpr float kMaxRingTime = 4.0f;

    // A voice is busy while its key is held, or, when its audio patch can end by itself, while
    // that patch still sounds or its output still rings after the patch's end.
    bool isBusy() const noexcept { return endByPatch ? patchActive || ringing : gate; }

    // Starts a note: both patches get start, the voice takes the key and velocity. glide: the pitch
    // follows later glideTo calls.
    void startNote(int noteKey, int noteVelocity, bool glide);
    // Releases the note if the key is held.
    void releaseNote();
    // Moves the pitch to another key over time seconds along a curve of the given shape (the
    // fraction of the glide done at half its time, in (0, 1]).
    void glideTo(int noteKey, float time, float shape) noexcept;
    // Writes this block's pitch (note numbers) into the pitch signal. frames: the block length.
    void computeBlockPitch(int frames) noexcept;
    // Renders the voice's patches for one block and adds its output into sum.
    void render(SignalBuffer& sum, int frames) noexcept;
    // Sample rate broadcast: the voice's rate, its patches' rates and its filter coefficients.
    void setSampleRate(float rate);

    int key = -1;
    int velocity = 0;
    SignalBuffer pitch; // one channel, one breakpoint per block
    bool isFirstVoice = false;
    Instrument* instrument;
    Patch audioPatch;
    Patch controlPatch;
    float sampleRate = 0.0f;
    int blockSize = 0;
    float dcState[2] = {0.0f, 0.0f};
    float dcCoefficient = 0.0f;
    float dcCutoff = 5.0f; // Hz
    float level[2] = {0.0f, 0.0f};
    float levelCoefficient = 0.0f;
    float levelCutoff = 10.0f; // Hz
    bool rendered = false;
    bool gate = false;
    bool endByPatch = false;
    bool patchActive = false;
    bool ringing = false;  // the patch has ended but the output was above the end level
    float ringTime = 0.0f; // seconds rendered since the patch reported its end
    bool glideOn = false;
    float glideStart = 0.0f;
    float glidePitch = 0.0f;
    float glideProgress = 0.0f;
    float glideTime = 0.0f;  // seconds
    float glideShape = 0.0f; // fraction of the glide at half its time
};

} // namespace tonegraph
