// A per-instrument free stack of stereo block buffers that the pooled patches of one instrument
// lend to their module outputs, so buffers are reused along a patch's processing order and across
// the instrument's voices. The pool owns every buffer it creates; none is ever destroyed while
// the instrument lives.
#pragma once

#include "graph/SignalBuffer.h"

#include <memory>
#include <vector>

namespace tonegraph {

class BufferPool {
public:
    // channels: 1 or 2; frames: block length. Starts with one free buffer.
    BufferPool(int channels, int frames);

    // A free buffer; a new one is created when none is free, so the pool never refuses. The
    // caller sets its refCount.
    SignalBuffer* acquire();
    // Puts a buffer back on the free stack (called by SignalBuffer::release).
    void giveBack(SignalBuffer* buffer) noexcept;

    int count() const noexcept { return static_cast<int>(owned.size()); }
    int freeCount() const noexcept { return freeItems; }

private:
    void grow();

    int channels;
    int frames;
    std::vector<std::unique_ptr<SignalBuffer>> owned;
    // Entries below freeItems are the free buffers; the top of the stack is the last of them.
    std::vector<SignalBuffer*> items;
    int freeItems = 0;
};

} // namespace tonegraph
