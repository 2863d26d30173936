#include "song/Synth.h"

#include "dsp/DenormalFlush.h"

#include <chrono>
#include <cmath>
#include <numeric>

namespace tonegraph {

namespace {
constexpr float kSampleRateHz = 44100.0f;
constexpr float kRowsPerBeatPerMinute = 0.06666667f; // four rows per beat, per minute: 4 / 60

std::unique_ptr<SignalBuffer> makeMasterBuffer() {
    // The master buffer is the first buffer of a synthesizer: every build of the same song then
    // hands the same noise seeds to the same buffers.
    SignalBuffer::resetSeedSequence();
    return std::make_unique<SignalBuffer>(2, kBlockFrames);
}

// Posts a build event; a full queue first carries out what it holds (build events are never
// held back, so the result is the same as with a larger queue).
void postBuildEvent(Instrument& instrument, const Event& event) {
    if (instrument.pendingEvents() >= kEventQueueCapacity) {
        instrument.processEvents(0);
    }
    instrument.post(event);
}

// Whether a sample of a block (two channels) is larger in magnitude than level. Stops at the
// first one: a track that sounds is found in its first audible block and not looked at again.
bool anyAbove(const SignalBuffer& block, float level) noexcept {
    for (int c = 0; c < block.channelCount && c < 2; ++c) {
        const float* samples = block.channel[c];
        for (int i = 0; i < block.length; ++i) {
            if (std::abs(samples[i]) > level) {
                return true;
            }
        }
    }
    return false;
}

Event editEvent(const EditCommand& command) {
    Event event;
    event.code = static_cast<std::int32_t>(EventCode::EditPatch);
    event.edit = command;
    return event;
}
} // namespace

Synth::Synth(const SongTables& song) : masterBuffer(makeMasterBuffer()), rowTables(song) {
    for (auto& instrument : instruments) {
        instrument = std::make_unique<Instrument>();
        instrument->broadcastSampleRate(kSampleRateHz);
        instrument->setBlockSize(kBlockFrames);
        instrument->setTempo(song.songTempo);
        instrument->silenceThreshold = song.silenceThreshold;
    }
    build(song);
    rowLength = kSampleRateHz / (song.songTempo * kRowsPerBeatPerMinute);
    rowClock = rowLength - static_cast<float>(kBlockFrames);
    std::iota(trackOrder.begin(), trackOrder.end(), 0);
    renderAhead(1, 1);
}

Synth::~Synth() = default;

void Synth::build(const SongTables& song) {
    // Step 1: every module creation, track by track, patch kind by patch kind.
    {
        TableCursor counts(song.buildCounts);
        TableCursor entries(song.buildEntries);
        for (int t = 0; t < kTrackCount; ++t) {
            for (int k = 0; k < kPatchKindCount; ++k) {
                const int entryCount = counts.u8();
                for (int e = 0; e < entryCount; ++e) {
                    EditCommand create;
                    create.patchKind = k;
                    create.op = kCreateModule;
                    create.sourceModule = entries.u8();
                    create.moduleType = entries.u8();
                    entries.u8(); // parameter count
                    entries.u8(); // connection count
                    if (k == kControlPatch) {
                        entries.u8(); // route count
                    }
                    if (create.moduleType != kNoModule) {
                        postBuildEvent(*instruments[t], editEvent(create));
                    }
                }
            }
        }
    }
    // Step 2: entry by entry, its connections, parameter values and routes.
    TableCursor counts(song.buildCounts);
    TableCursor entries(song.buildEntries);
    TableCursor connections(song.connectionList);
    TableCursor values(song.parameterValues);
    TableCursor routes(song.routeList);
    for (int t = 0; t < kTrackCount; ++t) {
        Instrument& instrument = *instruments[t];
        for (int k = 0; k < kPatchKindCount; ++k) {
            const int entryCount = counts.u8();
            for (int e = 0; e < entryCount; ++e) {
                const int slot = entries.u8();
                entries.u8(); // type
                const int parameterCount = entries.u8();
                const int connectionCount = entries.u8();
                const int routeCount = k == kControlPatch ? entries.u8() : 0;
                for (int c = 0; c < connectionCount; ++c) {
                    EditCommand connect;
                    connect.patchKind = k;
                    connect.op = kConnect;
                    connect.targetInput = connections.u8();
                    connect.sourceModule = connections.u8();
                    connect.sourceOutput = connections.u8();
                    connect.targetModule = slot;
                    postBuildEvent(instrument, editEvent(connect));
                }
                for (int j = 1; j <= parameterCount; ++j) {
                    Event parameter;
                    parameter.code = static_cast<std::int32_t>(EventCode::SetParameter);
                    parameter.parameterId = k * 1000000 + slot * 1000 + j * 10;
                    parameter.value = values.f32();
                    postBuildEvent(instrument, parameter);
                }
                for (int r = 0; r < routeCount; ++r) {
                    Event route;
                    route.code = static_cast<std::int32_t>(EventCode::EditRoute);
                    route.route.op = static_cast<std::int32_t>(RouteOp::AddRoute);
                    route.route.targetParameter = routes.s32();
                    route.route.amount = routes.f32();
                    route.route.sourceId = (slot + 2000) * 1000;
                    postBuildEvent(instrument, route);
                }
            }
        }
    }
    // Step 3: each instrument carries out its build and finishes it.
    for (auto& instrument : instruments) {
        instrument->processEvents(0);
        instrument->broadcastFinishBuild();
    }
}

void Synth::Batch::resize(int blockCount) {
    blocks = blockCount;
    buffers.clear();
    for (int i = 0; i < kTrackCount * blockCount; ++i) {
        buffers.push_back(std::make_unique<SignalBuffer>(2, kBlockFrames));
    }
    rows.assign(static_cast<std::size_t>(blockCount), BlockRows{-1, false});
    sounding.assign(static_cast<std::size_t>(kTrackCount * blockCount), 0);
    heard.fill(false);
}

void Synth::renderAhead(int blockCount, int threads) {
    wantedBlocks = blockCount < 1 ? 1 : blockCount;
    wantedThreads = threads < 1 ? 1 : (threads > kTrackCount ? kTrackCount : threads);
    // Blocks already rendered are handed out first.
    if (nextInBatch < batchBlocks || rendering) {
        return;
    }
    if (workers == nullptr || workers->threadCount() != wantedThreads) {
        workers.reset();
        workers = std::make_unique<WorkerPool>(wantedThreads);
    }
    if (wantedBlocks != batchBlocks) {
        batchBlocks = wantedBlocks;
        for (Batch& batch : batches) {
            batch.resize(batchBlocks);
        }
    }
    nextInBatch = batchBlocks;
}

void Synth::startBatch(Batch& next) noexcept {
    // The sequencer steps first for the whole batch: its clock depends on the block count alone.
    for (BlockRows& step : next.rows) {
        rowClock += static_cast<float>(kBlockFrames);
        step.started = rowLength <= rowClock;
        if (step.started) {
            rowClock -= rowLength;
            ++sequencerRow;
        }
        step.row = sequencerRow;
    }
    next.heard.fill(false);
    workers->start(kTrackCount, renderTrackTask, this);
    rendering = true;
}

void Synth::renderTrackTask(void* synth, int index) noexcept {
    Synth& self = *static_cast<Synth*>(synth);
    const int track = self.trackOrder[static_cast<std::size_t>(index)];
    const auto start = std::chrono::steady_clock::now();
    self.renderTrack(track);
    self.trackNanoseconds[static_cast<std::size_t>(track)] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count();
}

void Synth::orderTracksByCost() noexcept {
    // Insertion sort of 14 entries, longest first; equal times keep the track order.
    std::iota(trackOrder.begin(), trackOrder.end(), 0);
    for (std::size_t i = 1; i < trackOrder.size(); ++i) {
        const int track = trackOrder[i];
        const std::int64_t cost = trackNanoseconds[static_cast<std::size_t>(track)];
        std::size_t j = i;
        for (; j > 0 && trackNanoseconds[static_cast<std::size_t>(trackOrder[j - 1])] < cost; --j) {
            trackOrder[j] = trackOrder[j - 1];
        }
        trackOrder[j] = track;
    }
}

void Synth::renderTrack(int t) noexcept {
    Instrument& instrument = *instruments[static_cast<std::size_t>(t)];
    // The batch that renders is the one not being handed out.
    Batch& batch = batches[1 - ready];
    bool heardHere = heard[static_cast<std::size_t>(t)];
    for (int b = 0; b < batch.blocks; ++b) {
        const BlockRows& step = batch.rows[static_cast<std::size_t>(b)];
        if (step.started && step.row < rowTables.tableRows()) {
            // Past the song's last row only note-offs remain: notes that end there still end.
            const bool songRow = step.row < rowTables.rowCount();
            const TrackRow& entries = rowTables.at(t, step.row);
            if (songRow) {
                for (int i = 0; i < entries.changeCount; ++i) {
                    const int address = entries.changeAddresses[i];
                    if (address / 1000000 == kControllers) {
                        // 4000010 is controller A, 4000020 controller B.
                        instrument.postController(address % 1000 / 10 - 1, entries.changeValues[i]);
                    } else {
                        instrument.postParameter(address, entries.changeValues[i]);
                    }
                }
            }
            for (int i = 0; i < entries.noteOffCount; ++i) {
                instrument.postNoteOff(entries.noteOffKeys[i]);
            }
            if (songRow) {
                for (int i = 0; i < entries.noteOnCount; ++i) {
                    instrument.postNoteOn(entries.noteOns[i].key, entries.noteOns[i].velocity);
                }
            }
        }
        SignalBuffer& block = batch.buffer(t, b);
        block.clear();
        instrument.render(block);
        instrument.advanceBeat();
        if (!heardHere) {
            heardHere = anyAbove(block, instrument.silenceThreshold);
        }
        batch.sounding[static_cast<std::size_t>(t * batch.blocks + b)] = instrument.sounding ? 1 : 0;
    }
    batch.heard[static_cast<std::size_t>(t)] = heardHere;
}

void Synth::renderMix() noexcept {
    // The caller's thread renders with denormals flushed, as the worker threads do, and gets its
    // own setting back afterwards.
    const DenormalFlushScope flushing;
    if (nextInBatch >= batchBlocks) {
        // The batch handed out is done with: the one rendering becomes the one handed out, and
        // the next starts rendering while its blocks go out. A new block or thread count applies
        // here, once both batches are handed out.
        if (!rendering) {
            renderAhead(wantedBlocks, wantedThreads);
            startBatch(batches[1 - ready]);
        }
        workers->finish();
        rendering = false;
        ready = 1 - ready;
        const Batch& handed = batches[ready];
        for (int t = 0; t < kTrackCount; ++t) {
            heard[static_cast<std::size_t>(t)] =
                heard[static_cast<std::size_t>(t)] || handed.heard[static_cast<std::size_t>(t)];
        }
        if (workers->threadCount() > 1) {
            orderTracksByCost();
        }
        nextInBatch = 0;
        if (wantedBlocks == batchBlocks && wantedThreads == workers->threadCount()) {
            startBatch(batches[1 - ready]);
        }
    }
    const int b = nextInBatch++;
    const Batch& batch = batches[ready];
    const BlockRows& step = batch.rows[static_cast<std::size_t>(b)];
    currentRow = step.row;
    if (step.started && currentRow == rowTables.rowCount()) {
        lastRowBlock = blocks;
    }
    // Each track's block is its instrument's output added to silence, so adding the tracks in
    // order gives the sum the instruments would leave rendering straight into one buffer.
    masterBuffer->clear();
    anySounding = false;
    for (int t = 0; t < kTrackCount; ++t) {
        if (tracks.audible[static_cast<std::size_t>(t)]) {
            batch.buffer(t, b).addInto(*masterBuffer);
        }
        anySounding = anySounding || batch.sounding[static_cast<std::size_t>(t * batchBlocks + b)] != 0;
    }
    ++blocks;
}

void Synth::renderBlock(std::int16_t* frames) noexcept {
    renderMix();
    const float* left = masterBuffer->channel[0];
    const float* right = masterBuffer->channel[1];
    for (int i = 0; i < kBlockFrames; ++i) {
        frames[2 * i] = toPcm16(left[i]);
        frames[2 * i + 1] = toPcm16(right[i]);
    }
}

bool Synth::tailCut() const noexcept {
    const long long tailBlocks = static_cast<long long>(kMaxTailSeconds * kSampleRateHz / kBlockFrames);
    return currentRow >= rowTables.rowCount() && lastRowBlock >= 0 && blocks - lastRowBlock > tailBlocks;
}

bool Synth::isRunning() const noexcept {
    if (currentRow < rowTables.rowCount()) {
        return true;
    }
    return anySounding && !tailCut();
}

} // namespace tonegraph
