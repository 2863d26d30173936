// The command record that carries every change to an instrument: twenty 32-bit words with a
// code, note fields, a parameter address and value, a patch-edit command and a route command.
#pragma once

#include <cstdint>

namespace tonegraph {

enum class EventCode : std::int32_t {
    NoteOn = 0,
    NoteOff = 1,
    AllNotesOff = 2,
    SetParameter = 6,
    EditPatch = 9,
    EditRoute = 10,
    ClearPatches = 11,
    SetControlA = 12,
    SetControlB = 13,
};

// Patch kinds as they appear in addresses and build commands.
enum PatchKind : std::int32_t {
    kVoiceAudioPatch = 0,
    kInstrumentAudioPatch = 1,
    kControlPatch = 2,
    kSettings = 3,
    // Not a patch: in a parameter-change address, the instrument's two controller values
    // (number 1 is controller A, 2 is B; slot 0).
    kControllers = 4,
};

// Operations of a patch-edit command.
enum EditOp : std::int32_t {
    kCreateModule = 4,
    kConnect = 8,
};

// Control slots below this are the instrument control patch's; from it on, each voice's.
inline constexpr int kFirstVoiceControlSlot = 16;

// A patch-edit command (nine words).
struct EditCommand {
    std::int32_t patchKind = 0;
    std::int32_t op = 0;
    std::int32_t moduleType = 0;   // CreateModule: kind code
    std::int32_t sourceModule = 0; // CreateModule: slot of the new module; Connect: source slot
    std::int32_t sourceOutput = 0; // Connect: output index of the source
    std::int32_t targetModule = 0; // Connect: slot of the receiving module
    std::int32_t targetInput = 0;  // Connect: input index of the receiving module
    std::int32_t unused[2] = {0, 0};
};

// A modulation-route command (five words).
struct RouteCommand {
    std::int32_t op = 0;              // RouteOp
    std::int32_t targetParameter = 0; // kind x 1,000,000 + slot x 1000 + parameter number (from 1)
    std::int32_t sourceId = 0;        // 2,000,000 + control slot x 1000
    std::int32_t newSourceId = 0;     // ChangeRouteSource only
    float amount = 0.0f;
};

struct Event {
    std::int32_t code = 0;
    std::int32_t key = 0;
    std::int32_t velocity = 0;
    // SetParameter address: kind x 1,000,000 + slot x 1000 + parameter number x 10.
    std::int32_t parameterId = 0;
    float value = 0.0f;
    std::int32_t delay = 0; // frames still to wait
    EditCommand edit;
    RouteCommand route;
};

static_assert(sizeof(EditCommand) == 9 * 4);
static_assert(sizeof(RouteCommand) == 5 * 4);
static_assert(sizeof(Event) == 20 * 4);

} // namespace tonegraph
