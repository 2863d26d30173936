// A scripted audio backend for the ring arithmetic: it keeps its ring in a vector, reports whatever
// play position the test sets, splits a lock at the ring's end like a looping hardware buffer, can be
// told to fail, and records every call.
#pragma once

#include "app/AudioBackend.h"
#include "app/BlockSource.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tonegraph::test {

enum class Call { Open, Position, Lock, Unlock, Play, Restore, Release };

struct CallRecord {
    Call call;
    std::uint32_t offset = 0;
    std::uint32_t bytes = 0;
    bool looping = false;
};

class RecordingBackend final : public AudioBackend {
public:
    bool open(std::uint32_t ringBytes) noexcept override {
        calls.push_back({Call::Open, 0, ringBytes});
        ring.assign(ringBytes, std::byte{0});
        return true;
    }
    bool playPosition(std::uint32_t& position) noexcept override {
        calls.push_back({Call::Position});
        playOffset = (playOffset + playedPerQuery) % static_cast<std::uint32_t>(ring.size());
        position = positionFails ? 123'456 : playOffset;
        return !positionFails;
    }
    bool lock(std::uint32_t offset, std::uint32_t bytes, LockedRegions& regions) noexcept override {
        calls.push_back({Call::Lock, offset, bytes});
        if (failingLocks > 0 || ++locksGranted > lockLimit) {
            failingLocks = std::max(failingLocks - 1, 0);
            return false;
        }
        const auto size = static_cast<std::uint32_t>(ring.size());
        const std::uint32_t firstBytes = std::min(bytes, size - offset);
        regions.first = {ring.data() + offset, firstBytes};
        regions.second = {bytes > firstBytes ? ring.data() : nullptr, bytes - firstBytes};
        lent.push_back(regions);
        return true;
    }
    void unlock(const LockedRegions& regions) noexcept override {
        calls.push_back({Call::Unlock});
        returned.push_back(regions);
    }
    bool play(bool looping) noexcept override {
        calls.push_back({Call::Play, 0, 0, looping});
        return !playFails;
    }
    bool restore() noexcept override {
        calls.push_back({Call::Restore});
        return true;
    }
    void release() noexcept override { calls.push_back({Call::Release}); }
    std::string_view failureReason() const noexcept override { return "the test device refused"; }

    int count(Call call) const {
        return static_cast<int>(std::count_if(
            calls.begin(), calls.end(), [call](const CallRecord& record) { return record.call == call; }));
    }
    std::vector<CallRecord> callsOf(Call call) const {
        std::vector<CallRecord> result;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(result),
                     [call](const CallRecord& record) { return record.call == call; });
        return result;
    }
    void forget() {
        calls.clear();
        lent.clear();
        returned.clear();
    }

    std::vector<std::byte> ring;
    // What playPosition reports; each query first moves it on by playedPerQuery.
    std::uint32_t playOffset = 0;
    std::uint32_t playedPerQuery = 0;
    bool positionFails = false;
    // The next failingLocks locks fail; every lock after the first lockLimit successful ones fails.
    int failingLocks = 0;
    long lockLimit = 1'000'000;
    long locksGranted = 0;
    bool playFails = false;
    std::vector<CallRecord> calls;
    std::vector<LockedRegions> lent;
    std::vector<LockedRegions> returned;
};

// Remembers the ring offset of every block it is asked to render.
class BlockRecorder final : public BlockSource {
public:
    explicit BlockRecorder(const RecordingBackend& backend) : backend(backend) {}
    void renderBlock(std::int16_t* frames) noexcept override {
        offsets.push_back(
            static_cast<std::uint32_t>(reinterpret_cast<std::byte*>(frames) - backend.ring.data()));
    }
    bool isRunning() const noexcept override { return true; }

    const RecordingBackend& backend;
    std::vector<std::uint32_t> offsets;
};

} // namespace tonegraph::test
