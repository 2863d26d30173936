// What every module kind declares about itself: its name, its inputs and outputs, its
// modulatable parameters, and for each settable parameter the range of values it accepts. The
// module and the song loader read the same declaration, so a song file is checked against
// exactly what the module will do with it.
#pragma once

#include <span>
#include <string>

namespace tonegraph {

// What happens to a value outside a parameter's range.
enum class OutOfRange {
    Reject, // the song loader refuses the file; the module still handles it safely
    Clamp,  // the module takes the nearest value in range
};

struct ParameterSpec {
    int index;        // the setParameter index, from 1
    const char* name; // the name song files use, lowerCamelCase; also in messages
    float minimum;    // inclusive
    float maximum;    // inclusive
    bool integer;     // the module truncates the value toward zero
    OutOfRange outOfRange = OutOfRange::Reject;
    bool required = false; // a song in the numeric form must set it
    // What the module reference and the readable song form need:
    const char* unit = "";     // "dB", "s", "semitones", "Hz", "note", ...; "" for a plain number
    float defaultValue = 0.0f; // what a readable song gets when it leaves the parameter out
    bool hasDefault = true;    // false: a readable song must give the parameter
    const char* summary = "";  // one line on what it does
    std::span<const char* const> choices = {}; // names of the values 0, 1, 2 ... of an enumeration
};

// A parameter a control module's route can move (route target index 1..paramStateCount).
struct RouteTargetSpec {
    int index;        // the route index, from 1
    const char* name; // the name song files use
    int parameter;    // the ParameterSpec index it moves, 0 when it moves no settable parameter
    const char* unit; // what one unit of a route's amount means
    const char* summary;
};

struct ModuleKindInfo {
    const char* name;
    int inputCount;
    int outputCount;
    int paramStateCount; // modulatable parameters: route targets 1..paramStateCount
    std::span<const ParameterSpec> parameters;
    // Checks that need several values at once (for example a spectrum program); values[i] is
    // parameter i + 1, NaN where the song sets none. Returns false and explains in why.
    bool (*checkValues)(std::span<const float> values, std::string* why) = nullptr;
    // What the module reference and the readable song form need:
    const char* key = "";                         // the kind's name in song files, unique within a patch kind
    const char* summary = "";                     // one line on what the kind does
    std::span<const char* const> inputNames = {}; // inputCount names
    std::span<const char* const> outputNames = {};      // outputCount names
    std::span<const RouteTargetSpec> routeTargets = {}; // paramStateCount entries

    const ParameterSpec* parameter(int index) const noexcept {
        for (const ParameterSpec& spec : parameters) {
            if (spec.index == index) {
                return &spec;
            }
        }
        return nullptr;
    }
    // The highest parameter index the kind knows.
    int indexCount() const noexcept {
        int highest = 0;
        for (const ParameterSpec& spec : parameters) {
            highest = spec.index > highest ? spec.index : highest;
        }
        return highest;
    }
};

// The value a module uses for a parameter: clamped into range for Clamp parameters (NaN becomes
// the minimum); Reject parameters pass unchanged, the module deals with them.
inline float clampParameter(const ParameterSpec& spec, float value) noexcept {
    if (spec.outOfRange != OutOfRange::Clamp) {
        return value;
    }
    if (!(value >= spec.minimum)) {
        return spec.minimum;
    }
    return value > spec.maximum ? spec.maximum : value;
}

} // namespace tonegraph
