// Turns a module creation (patch kind, kind code, slot) into a module object in the right patch.
// Each patch kind has its own table of kind codes; a code outside its table ends the process
// with that table's exit code, as the program's interface documents.
#pragma once

#include "engine/Event.h"
#include "graph/ModuleKind.h"

#include <memory>
#include <span>

namespace tonegraph {

class Instrument;
class Module;
class Patch;
class Voice;

// The four tables: one per patch kind, the control kind split by side.
enum class ModuleTable { VoiceAudio, InstrumentAudio, InstrumentControl, VoiceControl };
inline constexpr ModuleTable kModuleTables[] = {ModuleTable::VoiceAudio, ModuleTable::InstrumentAudio,
                                                ModuleTable::InstrumentControl, ModuleTable::VoiceControl};

// voice: null on the instrument side.
using ModuleMaker = std::unique_ptr<Module> (*)(Voice* voice, Instrument& instrument, int slot, int typeCode);

// A kind as the factory knows it: how to build it and what it declares about itself.
struct ModuleKindEntry {
    ModuleMaker make = nullptr;
    const ModuleKindInfo* info = nullptr;
};

// The constructor registered for a code, or null when the table does not know it.
ModuleMaker findModuleMaker(ModuleTable table, int typeCode) noexcept;
// The declaration of a code's kind, or null when the table does not know it.
const ModuleKindInfo* findModuleKind(ModuleTable table, int typeCode) noexcept;
// Exit code for a code the table does not know: the code itself for the audio tables, -10 for
// the instrument control table, -11 for the voice control table.
int unknownKindExitCode(ModuleTable table, int typeCode) noexcept;
// Every code of a table, in code order; an entry without a maker is a code the table does not know.
std::span<const ModuleKindEntry> moduleKinds(ModuleTable table) noexcept;
// Human-readable name of a table, for messages.
const char* moduleTableName(ModuleTable table) noexcept;

// The voice-side factory: creates into and edits the voice's control or audio patch.
// sourcePatch: where a connection's source lives (the instrument control patch for connections
// from instrument control modules into voice control modules); null for the voice's own patch.
// Returns false when the command was ignored.
bool createVoiceModule(Voice& voice, const EditCommand& command, Patch* sourcePatch);
// The instrument-side factory: a CreateModule of kind 1, or of kind 2 below the voice slots.
bool createInstrumentModule(Instrument& instrument, const EditCommand& command);

} // namespace tonegraph
