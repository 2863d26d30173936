/*
 * Holds a patch's modules in slot order, which is also their processing order. Build commands
 * place modules, give unpooled modules their own output buffers, and connect inputs. Each
 * connection refreshes the may-end flag, the reachable marks and the activity test, and then, in a
 * pooled patch, lends pool buffers afresh along the slot order. Blocks run modules in slot order
 * and then retest activity. Route commands edit a target module's parameter route table.
 */
#include "graph/Patch.h"

#include "engine/Event.h"
#include "graph/BufferPool.h"

namespace tonegraph {

namespace {
constexpr int kChannels = 2;
constexpr int kBlockFrames = 256;
} // namespace

// The slot vector starts with every slot empty.
Patch::Patch(bool isPooled, int slots, BufferPool* lender)
    : slotCount(slots), pooled(isPooled), pool(lender), modules(static_cast<std::size_t>(slots)) {}

Patch::~Patch() = default;

bool Patch::place(int slotNumber, std::unique_ptr<Module> module) {
    if (slotNumber < 0 || slotNumber >= slotCount) {
        return false;
    }
    if (modules[slotNumber] != nullptr) {
        // A replaced module is kept in retired instead of being destroyed, so the raw pointers
        // that inputs and routes hold to it stay valid.
        retired.push_back(std::move(modules[slotNumber]));
    }
    modules[slotNumber] = std::move(module);
    return true;
}

void Patch::process(int frames) noexcept {
    for (const auto& module : modules) {
        // With reachableOnly set, modules that do not feed the output module are skipped.
        if (module != nullptr && (module->reachable || !reachableOnly)) {
            module->process(frames);
            module->hasRun = true;
        }
    }
    runActivityTest();
}

void Patch::startAll(int key, int velocity) {
    // With forwardStart off, neither the modules nor the activity test are run.
    if (!forwardStart) {
        return;
    }
    for (const auto& module : modules) {
        if (module != nullptr) {
            module->start(key, velocity);
        }
    }
    runActivityTest();
}

void Patch::releaseAll() {
    for (const auto& module : modules) {
        if (module != nullptr) {
            module->release();
        }
    }
}

void Patch::finishBuildAll() {
    for (const auto& module : modules) {
        if (module != nullptr) {
            module->finishBuild();
        }
    }
}

void Patch::setSampleRateAll(float rate) {
    for (const auto& module : modules) {
        if (module != nullptr) {
            module->setSampleRate(rate);
        }
    }
}

void Patch::setBlockSizeAll(int frames) {
    for (const auto& module : modules) {
        if (module != nullptr) {
            module->setBlockSize(frames);
        }
    }
}

bool Patch::setParameterAt(int address, float value) {
    // The address packs slot and parameter: 3125 means slot 3 and parameter 12, and the last digit
    // is ignored.
    Module* module = moduleAt(address / 1000);
    if (module == nullptr) {
        return false;
    }
    module->setParameter((address % 1000) / 10, value);
    return true;
}

bool Patch::applyBuildCommand(const EditCommand& command, Patch* sourcePatch) {
    if (command.op == kCreateModule) {
        // The module must already be placed in the named slot; command codes other than create and
        // connect succeed and change nothing.
        Module* module = moduleAt(command.sourceModule);
        if (module == nullptr) {
            return false;
        }
        if (!pooled) {
            for (int j = 0; j < module->outputCount && j < kMaxOutputs; ++j) {
                module->ownedOutputs[j] = std::make_unique<SignalBuffer>(kChannels, kBlockFrames);
                module->outputs[j] = module->ownedOutputs[j].get();
            }
        }
        return true;
    }
    if (command.op == kConnect) {
        return connect(command, sourcePatch);
    }
    return true;
}

bool Patch::connect(const EditCommand& command, Patch* sourcePatch) {
    // The source can sit in another patch when sourcePatch is given.
    const Patch& sources = sourcePatch != nullptr ? *sourcePatch : *this;
    Module* source = sources.moduleAt(command.sourceModule);
    Module* target = moduleAt(command.targetModule);
    // A connection must name two existing modules, an input of the four and an existing output.
    if (source == nullptr || target == nullptr || command.targetInput < 0 ||
        command.targetInput >= kMaxInputs || command.sourceOutput < 0 ||
        command.sourceOutput >= source->outputCount) {
        return false;
    }
    target->inputs[command.targetInput] = {source, command.sourceOutput};
    ++source->consumerCount[command.sourceOutput];
    if (trackMayEnd) {
        Module* output = outputModule();
        mayEnd = output != nullptr ? output->mayEnd() : true;
    }
    // Reachability is refreshed before buffers are assigned because only reachable modules get
    // buffers.
    markReachable();
    assignBuffers();
    return true;
}

void Patch::runActivityTest() noexcept {
    if (!trackActivity) {
        return;
    }
    // Marks from the previous evaluation are cleared so that a module shared by several paths is
    // evaluated freshly.
    for (const auto& module : modules) {
        if (module != nullptr) {
            module->activeMark = false;
        }
    }
    active = false;
    if (Module* output = outputModule()) {
        active = output->isActive(true);
    }
}

void Patch::markReachable() noexcept {
    if (!trackActivity) {
        return;
    }
    for (const auto& module : modules) {
        if (module != nullptr) {
            module->reachable = false;
        }
    }
    if (Module* output = outputModule()) {
        output->markReachable();
    }
    runActivityTest();
}

void Patch::assignBuffers() {
    if (!pooled) {
        return;
    }
    // Hand back every buffer still lent, then lend afresh along the processing order: a buffer
    // returns to the pool as soon as its last reader has been scheduled.
    for (const auto& module : modules) {
        if (module == nullptr) {
            continue;
        }
        for (int j = 0; j < module->outputCount && j < kMaxOutputs; ++j) {
            SignalBuffer* buffer = module->outputs[j];
            // Every lend is drained to zero, so no buffer from an earlier assignment is held
            // across the new pass.
            while (buffer != nullptr && buffer->refCount > 0) {
                buffer->release();
            }
        }
    }
    auto releaseInputs = [](Module& module) {
        for (int i = 0; i < module.inputCount && i < kMaxInputs; ++i) {
            if (SignalBuffer* input = module.inputBuffer(i)) {
                input->release();
            }
        }
    };
    for (const auto& module : modules) {
        if (module == nullptr || !module->reachable) {
            continue;
        }
        // Releasing the inputs first lets a module's output take the same buffer as its input:
        // with A in slot 0 feeding only B in slot 1, B returns A's buffer and then gets it back
        // from the pool, so it works in place. Kinds that must not overwrite their input keep
        // releaseInputsFirst false.
        if (module->releaseInputsFirst) {
            releaseInputs(*module);
        }
        // The voice-sum input keeps the buffer it owns; everything else borrows.
        if (module->typeCode != 4) {
            for (int j = 0; j < module->outputCount && j < kMaxOutputs; ++j) {
                SignalBuffer* buffer = pool->acquire();
                // The count of readers sets how many releases it takes before the buffer goes back
                // to the pool.
                buffer->refCount = module->consumerCount[j];
                module->outputs[j] = buffer;
            }
        }
        if (!module->releaseInputsFirst) {
            releaseInputs(*module);
        }
    }
    // The output module's buffers get one more release after the pass.
    if (Module* output = outputModule()) {
        for (int j = 0; j < output->outputCount && j < kMaxOutputs; ++j) {
            if (output->outputs[j] != nullptr) {
                output->outputs[j]->release();
            }
        }
    }
}

float Patch::latency() noexcept {
    // Clearing every cache makes this query recompute once per module while still reusing the
    // answer of a source that several modules share.
    for (const auto& module : modules) {
        if (module != nullptr) {
            module->latencyKnown = false;
        }
    }
    Module* output = outputModule();
    return output != nullptr ? output->latency() : 0.0f;
}

void Patch::reset() {
    for (auto& module : modules) {
        if (module == nullptr) {
            continue;
        }
        if (pooled) {
            for (int j = 0; j < module->outputCount && j < kMaxOutputs; ++j) {
                SignalBuffer* buffer = module->outputs[j];
                while (buffer != nullptr && buffer->refCount > 0) {
                    buffer->release();
                }
            }
        }
        // Moving the module into retired leaves its slot empty while keeping the object alive.
        retired.push_back(std::move(module));
    }
    active = false;
    mayEnd = true;
}

} // namespace tonegraph

namespace tonegraph {

bool applyRouteCommand(const RouteCommand& command, Module& target, const Patch& sourcePatch) noexcept {
    // Route targets count parameters from 1; the record index is one less.
    const int param = command.targetParameter % 1000 - 1;
    if (param < 0 || param >= target.paramCount) {
        return false;
    }
    ParamState& state = target.params[param];
    // An id that matches no route falls back to route 0, so a set, remove or change for an unknown
    // id acts on the first route.
    auto findRoute = [&state](int sourceId) -> ModRoute& {
        for (ModRoute& route : state.routes) {
            if (route.routeId == sourceId) {
                return route;
            }
        }
        return state.routes[0];
    };
    switch (static_cast<RouteOp>(command.op)) {
    case RouteOp::SetRouteAmount:
        findRoute(command.sourceId).amount = command.amount;
        return true;
    case RouteOp::AddRoute:
        for (ModRoute& route : state.routes) {
            if (route.source == nullptr) {
                // The slot comes from the middle digits: sourceId 2003045 gives 3045 and then slot
                // 3.
                Module* source = sourcePatch.moduleAt((command.sourceId % 1000000) / 1000);
                // Only a module with a control output can drive a route.
                if (source != nullptr && source->outputs[0] == nullptr) {
                    source = nullptr;
                }
                // A missing source, or one without output 0, leaves a null source that adds
                // nothing, so the entry still counts as free for the next add. When all ten routes
                // are taken the add returns false.
                route = {source, command.sourceId, command.amount};
                return true;
            }
        }
        return false;
    case RouteOp::RemoveRoute:
        findRoute(command.sourceId) = ModRoute{};
        return true;
    case RouteOp::ChangeRouteSource:
        findRoute(command.sourceId).routeId = command.newSourceId;
        return true;
    }
    return false;
}

} // namespace tonegraph
