#include "graph/BufferPool.h"

namespace tonegraph {

BufferPool::BufferPool(int channelCount, int frameCount) : channels(channelCount), frames(frameCount) {
    grow();
}

void BufferPool::grow() {
    auto buffer = std::make_unique<SignalBuffer>(channels, frames);
    buffer->pool = this;
    // The new buffer goes to the bottom of the stack; grow is only called when the stack is empty,
    // so it is also the next one handed out.
    items.insert(items.begin(), buffer.get());
    owned.push_back(std::move(buffer));
    ++freeItems;
}

SignalBuffer* BufferPool::acquire() {
    if (freeItems == 0) {
        grow();
    }
    --freeItems;
    SignalBuffer* buffer = items[freeItems];
    items[freeItems] = nullptr;
    return buffer;
}

void BufferPool::giveBack(SignalBuffer* buffer) noexcept {
    // Every buffer can be on the stack at most once; a release beyond that (only possible with a
    // malformed patch) is ignored rather than written past the stack.
    if (freeItems >= static_cast<int>(items.size())) {
        return;
    }
    for (int i = 0; i < freeItems; ++i) {
        if (items[i] == buffer) {
            return;
        }
    }
    items[freeItems++] = buffer;
}

} // namespace tonegraph
