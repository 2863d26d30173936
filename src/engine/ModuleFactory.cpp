/*
 * Builds modules from kind codes through four constant tables, one per patch kind, each mapping a
 * code to a maker function and the kind's declared info. Every lookup goes through findEntry,
 * which bounds-checks the code against its table, so a code that is out of range and an empty
 * entry look the same: no maker. Both create functions look up the maker first, which ends the
 * process for an unknown code before the slot is checked. They then build the module, place it in
 * its slot, pass on the owning side's sample rate and block size, and apply the command to the
 * patch. After a creation in an audio patch, reachability is marked and buffers are assigned
 * again.
 */
#include "engine/ModuleFactory.h"

#include "engine/Instrument.h"
#include "modules/audio/ChannelSplitModule.h"
#include "modules/audio/ChorusModule.h"
#include "modules/audio/CrossfadeModule.h"
#include "modules/audio/DelayModule.h"
#include "modules/audio/FilterModule.h"
#include "modules/audio/GainModule.h"
#include "modules/audio/PanModule.h"
#include "modules/audio/ReverbModule.h"
#include "modules/audio/RingModulatorModule.h"
#include "modules/audio/ShaperModule.h"
#include "modules/audio/ShelvingEqModule.h"
#include "modules/audio/StereoWidthModule.h"
#include "modules/audio/VoiceInputModule.h"
#include "modules/control/ControlCurveModule.h"
#include "modules/control/ControlMixModule.h"
#include "modules/control/ControlMultiplyModule.h"
#include "modules/control/ControlOffsetModule.h"
#include "modules/control/ControlScaleModule.h"
#include "modules/control/ControllerAModule.h"
#include "modules/control/ControllerBModule.h"
#include "modules/control/EnvelopeAmpModule.h"
#include "modules/control/EnvelopeModule.h"
#include "modules/control/KeyTrackModule.h"
#include "modules/control/LfoModule.h"
#include "modules/control/SampleHoldModule.h"
#include "modules/control/VelocityModule.h"
#include "modules/oscillators/AnalogOscillator.h"
#include "modules/oscillators/SpectralOscillator.h"

#include <cstdio>
#include <cstdlib>

namespace tonegraph {

namespace {

// Kinds register here; an empty entry is a code its patch kind does not know.
using TableEntry = ModuleKindEntry;

// A table entry for a kind whose constructor takes the common arguments.
template <typename Kind>
std::unique_ptr<Module> make(Voice* voice, Instrument& instrument, int slot, int typeCode) {
    // Passes the four common arguments straight through; on the instrument side voice is null and
    // the module gets only the instrument.
    return std::make_unique<Kind>(voice, &instrument, slot, typeCode);
}

// These differ from make only in the trailing arguments they add: code 3 gives GainModule 4 and
// code 5 gives it 1, and each is registered with its own kind info.
std::unique_ptr<Module> makeGain4(Voice* voice, Instrument& instrument, int slot, int typeCode) {
    return std::make_unique<GainModule>(voice, &instrument, slot, typeCode, 4);
}
std::unique_ptr<Module> makeGain1(Voice* voice, Instrument& instrument, int slot, int typeCode) {
    return std::make_unique<GainModule>(voice, &instrument, slot, typeCode, 1);
}
// The two filter makers build the same kind and differ only in the patch kind constant they pass,
// so one FilterModule class serves code 1 in both audio tables.
std::unique_ptr<Module> makeVoiceFilter(Voice* voice, Instrument& instrument, int slot, int typeCode) {
    return std::make_unique<FilterModule>(voice, &instrument, slot, typeCode, kVoiceAudioPatch, true);
}
std::unique_ptr<Module> makeInstrumentFilter(Voice* voice, Instrument& instrument, int slot, int typeCode) {
    return std::make_unique<FilterModule>(voice, &instrument, slot, typeCode, kInstrumentAudioPatch, true);
}

// Table sizes: codes 0..16 for both audio tables and 0..11 for both control tables. An empty entry
// has a null maker and null info, so its code is treated as unknown.
constexpr int kAudioCodes = 17;
constexpr int kControlCodes = 12;

// Voice audio patch: 0 analog oscillator, 1 filter (with peak), 2 envelope amplifier, 3 four-input
// gain, 5 one-input gain, 6 pan, 7 channel split, 8 stereo width, 9 crossfade, 10 delay,
// 13 shelving equaliser, 14 ring modulator, 15 shaper, 16 spectral oscillator.
const TableEntry kVoiceAudio[kAudioCodes] = {
    /* 0 */ {make<AnalogOscillator>, &AnalogOscillator::kKind},
    /* 1 */ {makeVoiceFilter, &FilterModule::kKind},
    /* 2 */ {make<EnvelopeAmpModule>, &EnvelopeAmpModule::kKind},
    /* 3 */ {makeGain4, &GainModule::kFourInputs},
    /* 4 */ {},
    /* 5 */ {makeGain1, &GainModule::kOneInput},
    /* 6 */ {make<PanModule>, &PanModule::kKind},
    /* 7 */ {make<ChannelSplitModule>, &ChannelSplitModule::kKind},
    /* 8 */ {make<StereoWidthModule>, &StereoWidthModule::kKind},
    /* 9 */ {make<CrossfadeModule>, &CrossfadeModule::kKind},
    /* 10 */ {make<DelayModule>, &DelayModule::kKind},
    /* 11 */ {},
    /* 12 */ {},
    /* 13 */ {make<ShelvingEqModule>, &ShelvingEqModule::kKind},
    /* 14 */ {make<RingModulatorModule>, &RingModulatorModule::kKind},
    /* 15 */ {make<ShaperModule>, &ShaperModule::kKind},
    /* 16 */ {make<SpectralOscillator>, &SpectralOscillator::kKind},
};
// Instrument audio patch: 1 filter (with peak), 3 four-input gain, 4 voice input, 5 one-input
// gain, 6 pan, 7 channel split, 8 stereo width, 9 crossfade, 10 delay, 11 chorus, 12 reverb,
// 13 shelving equaliser, 14 ring modulator, 15 shaper.
const TableEntry kInstrumentAudio[kAudioCodes] = {
    /* 0 */ {},
    /* 1 */ {makeInstrumentFilter, &FilterModule::kKind},
    /* 2 */ {},
    /* 3 */ {makeGain4, &GainModule::kFourInputs},
    /* 4 */ {make<VoiceInputModule>, &VoiceInputModule::kKind},
    /* 5 */ {makeGain1, &GainModule::kOneInput},
    /* 6 */ {make<PanModule>, &PanModule::kKind},
    /* 7 */ {make<ChannelSplitModule>, &ChannelSplitModule::kKind},
    /* 8 */ {make<StereoWidthModule>, &StereoWidthModule::kKind},
    /* 9 */ {make<CrossfadeModule>, &CrossfadeModule::kKind},
    /* 10 */ {make<DelayModule>, &DelayModule::kKind},
    /* 11 */ {make<ChorusModule>, &ChorusModule::kKind},
    /* 12 */ {make<ReverbModule>, &ReverbModule::kKind},
    /* 13 */ {make<ShelvingEqModule>, &ShelvingEqModule::kKind},
    /* 14 */ {make<RingModulatorModule>, &RingModulatorModule::kKind},
    /* 15 */ {make<ShaperModule>, &ShaperModule::kKind},
};
// Instrument control patch: 0 LFO, 2 sample-and-hold, 3 controller A, 4 controller B, 7 mix,
// 8 multiply, 9 curve, 10 scale, 11 offset.
const TableEntry kInstrumentControl[kControlCodes] = {
    /* 0 */ {make<LfoModule>, &LfoModule::kKind},
    /* 1 */ {},
    /* 2 */ {make<SampleHoldModule>, &SampleHoldModule::kKind},
    /* 3 */ {make<ControllerAModule>, &ControllerAModule::kKind},
    /* 4 */ {make<ControllerBModule>, &ControllerBModule::kKind},
    /* 5 */ {},
    /* 6 */ {},
    /* 7 */ {make<ControlMixModule>, &ControlMixModule::kKind},
    /* 8 */ {make<ControlMultiplyModule>, &ControlMultiplyModule::kKind},
    /* 9 */ {make<ControlCurveModule>, &ControlCurveModule::kKind},
    /* 10 */ {make<ControlScaleModule>, &ControlScaleModule::kKind},
    /* 11 */ {make<ControlOffsetModule>, &ControlOffsetModule::kKind},
};
// Voice control patch: 0 LFO, 1 envelope, 2 sample-and-hold, 5 key track, 6 velocity, 7 mix,
// 8 multiply, 9 curve, 10 scale, 11 offset.
const TableEntry kVoiceControl[kControlCodes] = {
    /* 0 */ {make<LfoModule>, &LfoModule::kKind},
    /* 1 */ {make<EnvelopeModule>, &EnvelopeModule::kKind},
    /* 2 */ {make<SampleHoldModule>, &SampleHoldModule::kKind},
    /* 3 */ {},
    /* 4 */ {},
    /* 5 */ {make<KeyTrackModule>, &KeyTrackModule::kKind},
    /* 6 */ {make<VelocityModule>, &VelocityModule::kKind},
    /* 7 */ {make<ControlMixModule>, &ControlMixModule::kKind},
    /* 8 */ {make<ControlMultiplyModule>, &ControlMultiplyModule::kKind},
    /* 9 */ {make<ControlCurveModule>, &ControlCurveModule::kKind},
    /* 10 */ {make<ControlScaleModule>, &ControlScaleModule::kKind},
    /* 11 */ {make<ControlOffsetModule>, &ControlOffsetModule::kKind},
};

// Writes the code and the table's name to stderr, then exits with that table's status. For
// example, voice audio code 4 (an empty entry) exits with status 4.
[[noreturn]] void exitUnknownKind(ModuleTable table, int typeCode) {
    std::fprintf(stderr, "tonegraph: module kind %d is unknown in the %s\n", typeCode,
                 moduleTableName(table));
    std::exit(unknownKindExitCode(table, typeCode));
}

// The constructor for a code; a code the table does not know ends the process.
ModuleMaker requireModuleMaker(ModuleTable table, int typeCode) {
    // Because findModuleMaker returns null both for codes outside the table and for empty entries,
    // both end the process here rather than being ignored like a bad slot.
    ModuleMaker make = findModuleMaker(table, typeCode);
    if (make == nullptr) {
        exitUnknownKind(table, typeCode);
    }
    return make;
}

} // namespace

// Declared ahead because the two lookups below call it before its definition; it sits outside the
// anonymous namespace, so it has external linkage.
const ModuleKindEntry* findEntry(ModuleTable table, int typeCode) noexcept;

ModuleMaker findModuleMaker(ModuleTable table, int typeCode) noexcept {
    const ModuleKindEntry* entry = findEntry(table, typeCode);
    return entry != nullptr ? entry->make : nullptr;
}

// Info is returned only for an entry that also has a maker, so a code counts as known here exactly
// when it can be built.
const ModuleKindInfo* findModuleKind(ModuleTable table, int typeCode) noexcept {
    const ModuleKindEntry* entry = findEntry(table, typeCode);
    return entry != nullptr && entry->make != nullptr ? entry->info : nullptr;
}

// Each array converts to a span of its own extent, 17 or 12. The empty span after the switch is
// reached only for a value outside the four enumerators.
std::span<const ModuleKindEntry> moduleKinds(ModuleTable table) noexcept {
    switch (table) {
    case ModuleTable::VoiceAudio:
        return kVoiceAudio;
    case ModuleTable::InstrumentAudio:
        return kInstrumentAudio;
    case ModuleTable::InstrumentControl:
        return kInstrumentControl;
    case ModuleTable::VoiceControl:
        return kVoiceControl;
    }
    return {};
}

// A negative code is rejected before the cast to size_t, which would otherwise wrap to a huge
// index. For example, code 12 in the instrument control table (12 entries) gives null, while code
// 12 in the instrument audio table gives the reverb entry.
const ModuleKindEntry* findEntry(ModuleTable table, int typeCode) noexcept {
    const std::span<const ModuleKindEntry> entries = moduleKinds(table);
    return typeCode >= 0 && static_cast<std::size_t>(typeCode) < entries.size() ? &entries[typeCode]
                                                                                : nullptr;
}

// The audio tables reuse the code as the status, so instrument audio code 2 exits with 2 and an
// out-of-range code 40 exits with 40. The control tables use fixed values.
int unknownKindExitCode(ModuleTable table, int typeCode) noexcept {
    switch (table) {
    case ModuleTable::InstrumentControl:
        return -10;
    case ModuleTable::VoiceControl:
        return -11;
    default:
        return typeCode;
    }
}

// Used only to fill the stderr message; the final return covers a value outside the enumerators.
const char* moduleTableName(ModuleTable table) noexcept {
    switch (table) {
    case ModuleTable::VoiceAudio:
        return "voice audio patch";
    case ModuleTable::InstrumentAudio:
        return "instrument audio patch";
    case ModuleTable::InstrumentControl:
        return "instrument control patch";
    case ModuleTable::VoiceControl:
        return "voice control patch";
    }
    return "patch";
}

// Only a control patch kind or the voice audio kind is handled; any other kind returns false.
// Edits other than creation go straight to applyBuildCommand and return its result.
bool createVoiceModule(Voice& voice, const EditCommand& command, Patch* sourcePatch) {
    Instrument& instrument = *voice.instrument;
    if (command.patchKind == kControlPatch) {
        if (command.op == kCreateModule) {
            ModuleMaker make = requireModuleMaker(ModuleTable::VoiceControl, command.moduleType);
            // The lowest voice control slots are excluded: a creation must land in
            // kFirstVoiceControlSlot up to, but not including, kVoiceControlSlots.
            if (command.sourceModule < kFirstVoiceControlSlot || command.sourceModule >= kVoiceControlSlots) {
                return false;
            }
            auto module = make(&voice, instrument, command.sourceModule, command.moduleType);
            // The reference is taken before ownership moves into the patch, so the module can
            // still be configured after place().
            Module& created = *module;
            voice.controlPatch.place(command.sourceModule, std::move(module));
            created.setSampleRate(voice.sampleRate);
            created.setBlockSize(voice.blockSize);
        }
        // On creation the command is applied after placing and configuring the module. Unlike the
        // audio branch, nothing here marks reachability or assigns buffers; the voice's control
        // patch is built with a null pool and with reachableOnly off.
        return voice.controlPatch.applyBuildCommand(command, sourcePatch);
    }
    if (command.patchKind == kVoiceAudioPatch) {
        bool applied = true;
        if (command.op == kCreateModule) {
            ModuleMaker make = requireModuleMaker(ModuleTable::VoiceAudio, command.moduleType);
            if (command.sourceModule < 0 || command.sourceModule >= kVoiceAudioSlots) {
                return false;
            }
            auto module = make(&voice, instrument, command.sourceModule, command.moduleType);
            Module& created = *module;
            voice.audioPatch.place(command.sourceModule, std::move(module));
            created.setSampleRate(voice.sampleRate);
            created.setBlockSize(voice.blockSize);
            // On creation the result of applyBuildCommand is not used: the command counts as
            // applied once the slot check passes.
            voice.audioPatch.applyBuildCommand(command, sourcePatch);
            // Buffers for the voice audio patch come from the instrument's pool. They are assigned
            // after reachability is marked, on every creation, so a new module gets its buffers at
            // once.
            voice.audioPatch.markReachable();
            voice.audioPatch.assignBuffers();
        } else {
            applied = voice.audioPatch.applyBuildCommand(command, sourcePatch);
        }
        // Copied after every edit, not only at startNote, so the voice's activity and its ring
        // check in render follow the patch as it is edited.
        voice.patchActive = voice.audioPatch.active;
        voice.endByPatch = voice.audioPatch.mayEnd;
        return applied;
    }
    return false;
}

// Any patch kind other than instrument audio selects the control patch and its table. The voice
// argument is null, and the slot bound is the chosen patch's own slotCount.
bool createInstrumentModule(Instrument& instrument, const EditCommand& command) {
    const bool audio = command.patchKind == kInstrumentAudioPatch;
    Patch& patch = audio ? instrument.audioPatch : instrument.controlPatch;
    const ModuleTable table = audio ? ModuleTable::InstrumentAudio : ModuleTable::InstrumentControl;
    ModuleMaker make = requireModuleMaker(table, command.moduleType);
    if (command.sourceModule < 0 || command.sourceModule >= patch.slotCount) {
        return false;
    }
    auto module = make(nullptr, instrument, command.sourceModule, command.moduleType);
    Module& created = *module;
    patch.place(command.sourceModule, std::move(module));
    created.setSampleRate(instrument.sampleRate);
    created.setBlockSize(instrument.blockSize);
    // As on the voice audio side, the command's result is not used, and true is returned once the
    // slot check passes. Both instrument patches have reachability marked and buffers assigned
    // after a creation.
    patch.applyBuildCommand(command, nullptr);
    patch.markReachable();
    patch.assignBuffers();
    return true;
}

} // namespace tonegraph
