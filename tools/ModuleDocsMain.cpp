// tonegraph-docs: prints the module reference (docs/modules.md) from the module declarations the
// engine and the song loader use, so the reference says exactly what a song may write.
#include "engine/Event.h"
#include "engine/Instrument.h"
#include "engine/ModuleFactory.h"
#include "graph/ModuleKind.h"
#include "graph/ParamState.h"
#include "modules/oscillators/SpectralOscillator.h"
#include "modules/oscillators/SpectrumChain.h"

#include <cstdio>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tonegraph::kModuleTables;
using tonegraph::ModuleKindEntry;
using tonegraph::ModuleKindInfo;
using tonegraph::ModuleTable;
using tonegraph::ParameterSpec;
using tonegraph::RouteTargetSpec;

const char* tableTitle(ModuleTable table) {
    switch (table) {
    case ModuleTable::VoiceAudio:
        return "Voice audio";
    case ModuleTable::InstrumentAudio:
        return "Instrument audio";
    case ModuleTable::InstrumentControl:
        return "Instrument control";
    case ModuleTable::VoiceControl:
        return "Voice control";
    }
    return "";
}

// A number as short as it can be written exactly enough for a reader: 0.5, -100, 1e+06.
std::string number(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

// Text for a table cell: a '|' would end the cell.
std::string cell(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '|') {
            escaped += "\\|";
        } else {
            escaped += c;
        }
    }
    return escaped.empty() ? " " : escaped;
}

std::string keyOf(const ModuleKindInfo& info) {
    return *info.key != '\0' ? info.key : info.name;
}

// The name of choice value (a whole number) of a parameter, or the number itself.
std::string choiceOrNumber(const ParameterSpec& spec, float value) {
    const auto index = static_cast<std::size_t>(value);
    if (value >= 0.0f && static_cast<float>(index) == value && index < spec.choices.size()) {
        return std::string(spec.choices[index]) + " (" + number(value) + ")";
    }
    return number(value);
}

std::string rangeOf(const ParameterSpec& spec) {
    std::string range = number(spec.minimum) + " .. " + number(spec.maximum);
    if (spec.integer) {
        range += ", whole";
    }
    if (spec.outOfRange == tonegraph::OutOfRange::Clamp) {
        range += ", beyond: clamped";
    }
    return range;
}

std::string choicesOf(const ParameterSpec& spec) {
    std::string list;
    for (std::size_t i = 0; i < spec.choices.size(); ++i) {
        list += (i == 0 ? "" : ", ") + std::to_string(i) + " `" + spec.choices[i] + "`";
    }
    return list;
}

// Names of a kind's inputs or outputs: "0 `in`, 1 `side`"; the numbers alone where the kind names none.
std::string portsOf(int count, std::span<const char* const> names) {
    if (count == 0) {
        return "none";
    }
    std::string list;
    for (int i = 0; i < count; ++i) {
        list += i == 0 ? "" : ", ";
        list += std::to_string(i);
        if (static_cast<std::size_t>(i) < names.size()) {
            list += std::string(" `") + names[static_cast<std::size_t>(i)] + "`";
        }
    }
    return list;
}

// The route target that moves a parameter, or null.
const RouteTargetSpec* routeFor(const ModuleKindInfo& info, int parameter) {
    for (const RouteTargetSpec& target : info.routeTargets) {
        if (target.parameter == parameter) {
            return &target;
        }
    }
    return nullptr;
}

std::string routeText(const RouteTargetSpec& target) {
    std::string text = std::to_string(target.index) + " `" + target.name + "`";
    if (*target.unit != '\0') {
        text += std::string(" (") + target.unit + ")";
    }
    return text;
}

void printIntro(std::ostream& out) {
    out << "# Module reference\n\n"
           "Written by `tonegraph-docs` from the module declarations that the engine and the song check "
           "read; `make docs` writes it again. Do not edit it by hand.\n\n"
           "## Patches\n\n"
           "Each track is an instrument with four patches, tables of numbered slots. Every block, a patch "
           "runs its modules in slot order, and only those that feed its output module through "
           "connections; a connection always comes from an earlier slot, and an input left unconnected "
           "is silence.\n\n"
           "- **Voice audio** (patch kind "
        << tonegraph::kVoiceAudioPatch << ", slots 0.." << tonegraph::kVoiceOutputSlot
        << "): every one of the " << tonegraph::kVoiceCount << " voices has its own. Slot "
        << tonegraph::kVoiceOutputSlot
        << " is the voice output: its output 0 is added into the instrument's voice input. Sound "
           "starts at a module without inputs (an oscillator).\n"
           "- **Instrument audio** (patch kind "
        << tonegraph::kInstrumentAudioPatch << ", slots 0.." << tonegraph::kInstrumentOutputSlot
        << "): one per track, its effect chain. Slot 0 holds the voice input, the sum of the voices; "
           "slot "
        << tonegraph::kInstrumentOutputSlot
        << " is the instrument output: its output 0 goes into the song's mix.\n"
           "- **Instrument control** (patch kind "
        << tonegraph::kControlPatch << ", slots 0.." << tonegraph::kFirstVoiceControlSlot - 1
        << "): control signals for the whole instrument (LFOs, the controller values A and B).\n"
           "- **Voice control** (patch kind "
        << tonegraph::kControlPatch << ", slots " << tonegraph::kFirstVoiceControlSlot << ".."
        << tonegraph::kVoiceControlSlots - 1
        << "): control signals of each voice (envelopes, key and velocity); their inputs may also "
           "come from instrument control modules.\n\n"
           "A track with notes must be able to sound: an oscillator feeds the voice output, and the "
           "voice input feeds the instrument output, through connections. The song check refuses a song "
           "where that is not so.\n\n"
           "## Reading the entries\n\n"
           "Every kind is listed once, under the first patch it may stand in, with its **key** (its name "
           "in readable song files), the **type** number it has in each patch (numeric song files), "
           "what it does, and its inputs and outputs by number and name.\n\n"
           "Its parameters follow in a table. **#** is the parameter's number: its place in a numeric "
           "song file's `parameters` list (from 1) and in a parameter change's address, patch kind × "
           "1,000,000 + slot × 1000 + number × 10. **Range** is what the song check accepts (\"whole\": "
           "the module drops the fraction; \"beyond: clamped\": a value outside is taken as the nearest "
           "end instead of being refused). **Default** is what a readable song gets when it leaves the "
           "parameter out; \"required\" means it must be given. **Choices** name the values of a "
           "parameter that picks one of several ways to work; a readable song may write the name.\n\n"
           "## Routes\n\n"
           "A control module drives parameters of audio modules through routes. A route names a "
           "**route target** of the receiving module (in numeric song files: patch kind × 1,000,000 + "
           "slot × 1000 + the target's number) and an amount. Every block the module adds amount × "
           "the control module's output to what it uses for the target, in the target's unit: a route "
           "of amount 12 from an envelope that runs from 0 to 1 onto a filter's cutoff in semitones opens "
           "the filter by up to 12 semitones. The parameter's own value stays as set; the module keeps "
           "the sum within what it can use. A target takes up to "
        << tonegraph::kRouteCount
        << " routes; voice control modules drive the voice audio patch only. The **Route** column "
           "names the target that moves a parameter; targets that move no parameter a song sets are "
           "listed after the table.\n";
}

// The spectral oscillator's spectrum program: how the stages work and what each operator does.
void printSpectrumOperators(std::ostream& out) {
    out << "\n#### Spectrum operators\n\n"
        << tonegraph::kSpectrumProgramSummary
        << "\n\n| # | Name | What it does | a | b | c |\n|---|---|---|---|---|---|\n";
    for (std::size_t op = 0; op < tonegraph::kSpectrumOperators.size(); ++op) {
        const tonegraph::SpectrumOperatorInfo& info = tonegraph::kSpectrumOperators[op];
        out << "| " << op << " | `" << info.name << "` | " << cell(info.summary) << " | " << cell(info.a)
            << " | " << cell(info.b) << " | " << cell(info.c) << " |\n";
    }
}

void printKind(std::ostream& out, const ModuleKindInfo& info, const std::vector<std::string>& patches) {
    out << "\n### `" << keyOf(info) << "`";
    if (*info.key != '\0') {
        out << " (" << info.name << ")"; // the name the song check's messages use
    }
    out << "\n\n";
    if (*info.summary != '\0') {
        out << info.summary << "\n\n";
    }
    out << "- Patches: ";
    for (std::size_t i = 0; i < patches.size(); ++i) {
        out << (i == 0 ? "" : "; ") << patches[i];
    }
    out << "\n- Inputs: " << portsOf(info.inputCount, info.inputNames) << "\n";
    out << "- Outputs: " << portsOf(info.outputCount, info.outputNames) << "\n";
    if (info.paramStateCount > 0 && info.routeTargets.empty()) {
        out << "- Route targets: 1.." << info.paramStateCount << "\n";
    }
    if (!info.parameters.empty()) {
        out << "\n| # | Name | Unit | Range | Default | Choices | What it does | Route |\n"
               "|---|---|---|---|---|---|---|---|\n";
        for (const ParameterSpec& spec : info.parameters) {
            const RouteTargetSpec* route = routeFor(info, spec.index);
            out << "| " << spec.index << " | `" << spec.name << "` | " << cell(spec.unit) << " | "
                << cell(rangeOf(spec)) << " | "
                << cell(spec.hasDefault ? choiceOrNumber(spec, spec.defaultValue) : "required") << " | "
                << cell(choicesOf(spec)) << " | " << cell(spec.summary) << " | "
                << cell(route != nullptr ? routeText(*route) : "") << " |\n";
        }
    } else {
        out << "\nNo parameters.\n";
    }
    bool headed = false;
    for (const RouteTargetSpec& target : info.routeTargets) {
        if (target.parameter != 0) {
            continue;
        }
        if (!headed) {
            out << "\nRoute targets that move no parameter a song sets:\n\n"
                   "| # | Name | Unit | What it does |\n|---|---|---|---|\n";
            headed = true;
        }
        out << "| " << target.index << " | `" << target.name << "` | " << cell(target.unit) << " | "
            << cell(target.summary) << " |\n";
    }
    if (&info == &tonegraph::SpectralOscillator::kKind) {
        printSpectrumOperators(out);
    }
}

} // namespace

int main(int argc, char**) {
    if (argc != 1) {
        std::cerr << "usage: tonegraph-docs > docs/modules.md\n";
        return 2;
    }
    std::ostringstream out;
    printIntro(out);
    std::vector<const ModuleKindInfo*> listed;
    for (const ModuleTable table : kModuleTables) {
        out << "\n## " << tableTitle(table) << " modules\n";
        bool any = false;
        for (const ModuleKindEntry& entry : tonegraph::moduleKinds(table)) {
            if (entry.make == nullptr) {
                continue;
            }
            const ModuleKindInfo* info = entry.info;
            bool seen = false;
            for (const ModuleKindInfo* earlier : listed) {
                seen = seen || earlier == info;
            }
            if (seen) {
                continue;
            }
            listed.push_back(info);
            // Every patch the kind may stand in, with its type number there.
            std::vector<std::string> patches;
            for (const ModuleTable other : kModuleTables) {
                const auto kinds = tonegraph::moduleKinds(other);
                for (std::size_t code = 0; code < kinds.size(); ++code) {
                    if (kinds[code].make != nullptr && kinds[code].info == info) {
                        std::string name = tableTitle(other);
                        name[0] = static_cast<char>(name[0] - 'A' + 'a');
                        patches.push_back(name + " (type " + std::to_string(code) + ")");
                    }
                }
            }
            printKind(out, *info, patches);
            any = true;
        }
        if (!any) {
            out << "\nEvery kind of this patch is listed above.\n";
        }
    }
    std::cout << out.str();
    return std::cout.good() ? 0 : 1;
}
