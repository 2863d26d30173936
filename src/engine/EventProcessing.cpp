// Posting events to an instrument and carrying them out: the processing pass with its held-back
// events, and what each event code does.
#include "engine/Instrument.h"
#include "engine/ModuleFactory.h"

#include <utility>

namespace tonegraph {

namespace {
// An event whose remaining delay is below this many frames is carried out now.
constexpr int kDelayThreshold = 4;

// The parts of an address: kind is the millions and above, rest the remainder, slot the thousands
// of rest.
struct SplitAddress {
    int kind;
    int rest; // the address without its kind part
    int slot;
};

// For example 2,017,030 gives kind 2, rest 17,030 and slot 17.
SplitAddress splitAddress(int address) noexcept {
    const int kind = address / 1000000;
    const int rest = address - kind * 1000000;
    return {kind, rest, rest / 1000};
}
} // namespace

// Appends under the incoming queue's lock, so posts interleave with processEvents; a full queue
// drops the event and counts it in droppedPosts.
bool Instrument::post(const Event& event) noexcept {
    std::lock_guard guard(incomingQueue->lock);
    if (!incomingQueue->append(event)) {
        ++diagnostics.droppedPosts;
        return false;
    }
    return true;
}

// Each post helper fills only the fields its code reads and leaves delay at 0, so the event is
// dispatched in the next processing pass.
bool Instrument::postEdit(const EditCommand& command) noexcept {
    Event event;
    event.code = static_cast<std::int32_t>(EventCode::EditPatch);
    event.edit = command;
    return post(event);
}

bool Instrument::postParameter(int address, float value) noexcept {
    Event event;
    event.code = static_cast<std::int32_t>(EventCode::SetParameter);
    event.parameterId = address;
    event.value = value;
    return post(event);
}

bool Instrument::postRoute(const RouteCommand& command) noexcept {
    Event event;
    event.code = static_cast<std::int32_t>(EventCode::EditRoute);
    event.route = command;
    return post(event);
}

bool Instrument::postNoteOn(int noteKey, int noteVelocity) noexcept {
    Event event;
    event.code = static_cast<std::int32_t>(EventCode::NoteOn);
    event.key = noteKey;
    event.velocity = noteVelocity;
    return post(event);
}

bool Instrument::postNoteOff(int noteKey) noexcept {
    Event event;
    event.code = static_cast<std::int32_t>(EventCode::NoteOff);
    event.key = noteKey;
    return post(event);
}

bool Instrument::postController(int which, float value) noexcept {
    Event event;
    // which 0 selects controller A; any other value selects B.
    event.code = static_cast<std::int32_t>(which == 0 ? EventCode::SetControlA : EventCode::SetControlB);
    event.value = value;
    return post(event);
}

int Instrument::pendingEvents() noexcept {
    std::lock_guard guard(incomingQueue->lock);
    return incomingQueue->count;
}

// Once per block, events with delay of at least kDelayThreshold frames lose blockFrames and move
// to the spare queue; the rest are dispatched in posting order. A delay of 300 with 128-frame
// blocks becomes 172, 44, then -84, and is dispatched in the fourth pass.
void Instrument::processEvents(int blockFrames) noexcept {
    {
        // Both locks are taken, incoming first, and held for the whole pass.
        std::lock_guard incomingGuard(incomingQueue->lock);
        std::lock_guard spareGuard(spareQueue->lock);
        EventQueue& incoming = *incomingQueue;
        EventQueue& spare = *spareQueue;
        for (int i = 0; i < incoming.count; ++i) {
            Event& event = incoming.events[static_cast<std::size_t>(i)];
            if (event.delay >= kDelayThreshold) {
                event.delay -= blockFrames;
                if (!spare.append(event)) {
                    ++diagnostics.droppedPosts;
                }
            } else {
                dispatch(event);
            }
        }
        // Every event was dispatched or copied to the spare queue, so the incoming queue empties.
        incoming.count = 0;
    }
    // The held-back events, in posting order, become the queue that later posts append to.
    std::swap(incomingQueue, spareQueue);
}

// Takes the event by reference because setParameter and editRoute rewrite its address to the
// kind-less remainder before passing it on.
void Instrument::dispatch(Event& event) {
    switch (static_cast<EventCode>(event.code)) {
    case EventCode::NoteOn:
    case EventCode::NoteOff:
        // Keys are note numbers 0..127; the key stack holds each at most once.
        if (event.key < 0 || event.key >= kKeyCount) {
            ++diagnostics.ignoredEvents;
        } else if (event.code == static_cast<std::int32_t>(EventCode::NoteOn)) {
            noteOn(event.key, event.velocity);
        } else {
            noteOff(event.key);
        }
        return;
    case EventCode::AllNotesOff:
        allNotesOff();
        return;
    case EventCode::SetParameter:
        setParameter(event);
        return;
    case EventCode::EditPatch:
        editPatch(event.edit);
        return;
    case EventCode::EditRoute:
        editRoute(event.route);
        return;
    case EventCode::ClearPatches:
        clearPatches();
        return;
    case EventCode::SetControlA:
        // Controller values are only stored as targets here.
        controlTargetA = event.value;
        return;
    case EventCode::SetControlB:
        controlTargetB = event.value;
        return;
    }
    // Any other code is dropped when its turn comes.
}

// Voice audio addresses and voice control slots (16 up) go to every voice's matching patch;
// instrument patches take rest directly; settings slot 0 hands rest / 10 to applySetting, so
// 3,000,020 sets setting 2, the glide time.
void Instrument::setParameter(Event& event) {
    const SplitAddress address = splitAddress(event.parameterId);
    event.parameterId = address.rest;
    bool applied = false;
    if (address.kind == kVoiceAudioPatch ||
        (address.kind == kControlPatch && address.slot >= kFirstVoiceControlSlot)) {
        for (auto& v : voices) {
            Patch& patch = address.kind == kVoiceAudioPatch ? v->audioPatch : v->controlPatch;
            applied = patch.setParameterAt(address.rest, event.value);
        }
    } else if (address.kind == kInstrumentAudioPatch) {
        applied = audioPatch.setParameterAt(address.rest, event.value);
    } else if (address.kind == kControlPatch) {
        applied = controlPatch.setParameterAt(address.rest, event.value);
    } else if (address.kind == kSettings && address.slot == 0) {
        applySetting(address.rest / 10, event.value);
        return;
    }
    // Kinds with no branch, such as controllers or a settings slot other than 0, stay unapplied
    // and are counted as ignored.
    if (!applied) {
        ++diagnostics.ignoredEvents;
    }
}

// A Connect from an instrument control slot into a voice control slot is built in each voice with
// the instrument control patch passed as its source; voice audio commands and ones sourced in a
// voice control slot go to each voice alone; the rest go to the instrument's own patches, creation
// through createInstrumentModule.
void Instrument::editPatch(const EditCommand& command) {
    bool applied = false;
    if (command.patchKind == kControlPatch && command.op == kConnect &&
        command.sourceModule < kFirstVoiceControlSlot && command.targetModule >= kFirstVoiceControlSlot) {
        // From an instrument control module into every voice's control patch.
        for (auto& v : voices) {
            applied = createVoiceModule(*v, command, &controlPatch);
        }
    } else if (command.patchKind == kVoiceAudioPatch ||
               (command.patchKind == kControlPatch && command.sourceModule >= kFirstVoiceControlSlot)) {
        for (auto& v : voices) {
            applied = createVoiceModule(*v, command, nullptr);
        }
    } else if (command.patchKind == kInstrumentAudioPatch || command.patchKind == kControlPatch) {
        Patch& patch = command.patchKind == kInstrumentAudioPatch ? audioPatch : controlPatch;
        if (command.op == kCreateModule) {
            applied = createInstrumentModule(*this, command);
        } else {
            applied = patch.applyBuildCommand(command, nullptr);
        }
    }
    if (!applied) {
        ++diagnostics.ignoredEvents;
    }
}

void Instrument::editRoute(RouteCommand& command) {
    const SplitAddress target = splitAddress(command.targetParameter);
    command.targetParameter = target.rest;
    // The thousands after the millions are dropped: 2,017,000 gives slot 17, a voice control slot,
    // so that voice's control patch supplies the source; lower slots use the instrument control
    // patch.
    const int sourceSlot = (command.sourceId % 1000000) / 1000;
    bool applied = false;
    if (target.kind == kVoiceAudioPatch) {
        for (auto& v : voices) {
            Module* module = v->audioPatch.moduleAt(target.slot);
            const Patch& sources = sourceSlot < kFirstVoiceControlSlot ? controlPatch : v->controlPatch;
            applied = module != nullptr && applyRouteCommand(command, *module, sources);
        }
    } else if (target.kind == kInstrumentAudioPatch) {
        Module* module = audioPatch.moduleAt(target.slot);
        applied = module != nullptr && applyRouteCommand(command, *module, controlPatch);
    }
    // Only the two audio-patch kinds take routes; any other kind ends here unapplied.
    if (!applied) {
        ++diagnostics.ignoredEvents;
    }
}

void Instrument::clearPatches() {
    audioPatch.reset();
    controlPatch.reset();
    for (auto& v : voices) {
        v->audioPatch.reset();
        v->controlPatch.reset();
        // Each voice's activity and end flags are copied from its just-reset audio patch so they
        // match the emptied patches.
        v->patchActive = v->audioPatch.active;
        v->endByPatch = v->audioPatch.mayEnd;
        v->ringing = false;
    }
}

} // namespace tonegraph
