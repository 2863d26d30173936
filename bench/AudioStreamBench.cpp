// Cost of the audio ring itself: refilling a whole ring of blocks whose render is only a copy, over
// a device that has always played everything (so each refill renders 8,191 blocks).
#include "app/AudioStream.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace tonegraph {
namespace {

// Reports the play position as wherever the last lock ended, so every refill finds the whole ring
// already played and free to write.
class DrainedBackend final : public AudioBackend {
public:
    bool open(std::uint32_t ringBytes) noexcept override {
        ring.assign(ringBytes, std::byte{0});
        return true;
    }
    bool playPosition(std::uint32_t& position) noexcept override {
        position = writeEnd;
        return true;
    }
    // Splits a request that runs past the ring's end into a tail region and a wrapped head region.
    // For example, with a 1000-byte ring, offset 900 and 300 bytes, this gives 100 bytes at 900,
    // then 200 at 0, and writeEnd becomes 200. The offset must lie inside the ring and bytes must
    // not exceed its size.
    bool lock(std::uint32_t offset, std::uint32_t bytes, LockedRegions& regions) noexcept override {
        const auto size = static_cast<std::uint32_t>(ring.size());
        const std::uint32_t firstBytes = std::min(bytes, size - offset);
        regions.first = {ring.data() + offset, firstBytes};
        regions.second = {ring.data(), bytes - firstBytes};
        writeEnd = (offset + bytes) % size;
        return true;
    }
    void unlock(const LockedRegions&) noexcept override {}
    bool play(bool) noexcept override { return true; }
    bool restore() noexcept override { return true; }
    void release() noexcept override {}
    std::string_view failureReason() const noexcept override { return {}; }

private:
    std::vector<std::byte> ring;
    std::uint32_t writeEnd = 0;
};

class ConstantSource final : public BlockSource {
public:
    // Writes interleaved stereo, two samples per frame. The count of blocks is the only record of
    // how much a refill rendered.
    void renderBlock(std::int16_t* frames) noexcept override {
        std::fill_n(frames, kBlockFrames * 2, std::int16_t{1000});
        ++blocks;
    }
    bool isRunning() const noexcept override { return true; }
    long blocks = 0;
};

void BM_RefillWholeRing(benchmark::State& state) {
    DrainedBackend backend;
    AudioStream stream(backend);
    stream.openAudio();
    ConstantSource source;
    for (auto _ : state) {
        stream.refillAudio(source);
    }
    // Frames come from the blocks actually rendered rather than from the iteration count.
    const double frames = static_cast<double>(source.blocks) * BlockSource::kBlockFrames;
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    // Seconds of 44.1 kHz audio produced per second of run time.
    state.counters["x_realtime"] = benchmark::Counter(frames / 44100.0, benchmark::Counter::kIsRate);
    // Inverting the rate turns frames per second into time per frame.
    state.counters["ns_per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RefillWholeRing)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tonegraph
