// A fixed table of module slots processed in slot order, with the rules that run them: which
// modules feed the output module, which pooled buffers their outputs borrow, whether the output
// still sounds, whether it may end by itself, and how long its tail is.
#pragma once

#include "graph/Module.h"

#include <memory>
#include <vector>

namespace tonegraph {

class BufferPool;
struct EditCommand;

class Patch {
public:
    // pooled: module outputs are lent from pool and re-assigned after every connect; otherwise each
    // module gets two-channel block buffers of its own when created.
    Patch(bool pooled, int slotCount, BufferPool* pool);
    ~Patch();
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;

    // The module in a slot; null for an empty slot or one outside the table.
    Module* moduleAt(int slotNumber) const noexcept {
        return slotNumber >= 0 && slotNumber < slotCount ? modules[slotNumber].get() : nullptr;
    }
    Module* outputModule() const noexcept { return moduleAt(outputSlot); }
    // Puts a new module into a slot. A module it replaces is kept alive (others may still point at
    // it) but leaves the patch. Returns false for a slot outside the table.
    bool place(int slotNumber, std::unique_ptr<Module> module);

    // Runs every (reachable) module once in slot order, then the activity test.
    void process(int frames) noexcept;
    void startAll(int key, int velocity);
    void releaseAll();
    void finishBuildAll();
    void setSampleRateAll(float rate);
    void setBlockSizeAll(int frames);
    // address: slot x 1000 + parameter x 10 (+ an ignored digit). Returns false for an empty slot.
    bool setParameterAt(int address, float value);
    // A module creation (op 4) or a connection (op 8). sourcePatch: where the source of a connect
    // lives; null for this patch. Returns false when the command names something that does not
    // exist (the command is then ignored).
    bool applyBuildCommand(const EditCommand& command, Patch* sourcePatch);
    void markReachable() noexcept;
    void runActivityTest() noexcept;
    void assignBuffers();
    // Seconds: the output module's latency, recomputed from scratch; 0 without an output module.
    float latency() noexcept;
    // Hands every lent buffer back and empties every slot.
    void reset();

    bool forwardStart = false;
    bool trackActivity = false;
    bool trackMayEnd = false;
    int slotCount;
    int outputSlot = -1;
    bool active = false;
    bool mayEnd = true;
    bool pooled;
    BufferPool* pool;
    bool reachableOnly = true;

private:
    bool connect(const EditCommand& command, Patch* sourcePatch);

    std::vector<std::unique_ptr<Module>> modules;
    // Modules that left the patch; kept so that no stale pointer to them ever dangles.
    std::vector<std::unique_ptr<Module>> retired;
};

} // namespace tonegraph

namespace tonegraph {

struct RouteCommand;

// Carries out a route command on one parameter of target: set an amount, add a route from the
// control module in the command's source slot of sourcePatch, remove a route, or rename it.
// Returns false when the command could not be applied (no such parameter, or no free route).
bool applyRouteCommand(const RouteCommand& command, Module& target, const Patch& sourcePatch) noexcept;

} // namespace tonegraph
