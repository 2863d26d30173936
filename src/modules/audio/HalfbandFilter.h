// Half-band low-pass for doubling or halving the sample rate of a block: a polyphase IIR filter
// made of two parallel chains of first-order all-pass sections (elliptic design, 80 dB stop band,
// transition width 0.08 of the doubled rate). One instance either upsamples (one input frame gives
// two output frames) or downsamples (two input frames give one), up to two channels.
#pragma once

#include "graph/SignalBuffer.h"

namespace tonegraph {

struct HalfbandFilter {
    static constexpr int kMaxSections = 20;
    static constexpr int kMaxChannels = 2;

    // Designs the all-pass coefficients (six for the fixed 80 dB / 0.08 design). Double precision,
    // stored as float; the same for every instance.
    void design() noexcept;
    // Forgets the history of every section of both channels.
    void reset() noexcept;

    // in at the base rate (frames frames), out at twice the rate (at least 2 x frames frames).
    // Adds the tiny dither of SignalBuffer::addNoise to in first, so the recursions never go
    // denormal. Loops over the channels of in.
    void upsample(SignalBuffer& out, SignalBuffer& in, int frames) noexcept;
    // in at twice the rate (2 x frames frames), out at the base rate (frames frames). Loops over
    // the channels of in.
    void downsample(SignalBuffer& out, const SignalBuffer& in, int frames) noexcept;

    // Fourfold rate in one pass through two filters in series: exactly what
    // first.upsample(middle, in, frames) and then second.upsample(out, middle, 2 x frames) give,
    // including the dithered samples in the first 2 x frames frames of middle. Faster because the
    // two filters' recursions run side by side.
    static void upsampleTwice(HalfbandFilter& first, HalfbandFilter& second, SignalBuffer& out,
                              SignalBuffer& middle, SignalBuffer& in, int frames) noexcept;
    // A quarter of the rate in one pass: exactly what first.downsample(middle, in, 2 x frames) and
    // then second.downsample(out, middle, frames) give, middle included; in holds 4 x frames frames.
    static void downsampleTwice(HalfbandFilter& first, HalfbandFilter& second, SignalBuffer& out,
                                SignalBuffer& middle, const SignalBuffer& in, int frames) noexcept;

    // Coefficient j belongs to chain j mod 2; section j of channel c keeps its memory in element
    // kMaxSections c + j of prevInput and prevOutput.
    float coef[kMaxSections] = {};
    float prevInput[kMaxSections * kMaxChannels] = {};
    float prevOutput[kMaxSections * kMaxChannels] = {};
    int coefCount = 0;
};

} // namespace tonegraph
