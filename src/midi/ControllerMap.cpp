/*
 * Reads controller-to-address maps and converts between MIDI controller values and parameter
 * values. parseControllerMap turns the text into ControllerRoute entries. routeRange then settles
 * a route's low..high for one track from the song's modules, settings or controller values.
 * controllerToValue and valueToController map 0..127 linearly onto that range and back.
 */
#include "midi/ControllerMap.h"

#include "engine/Event.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace tonegraph {

namespace {

bool parseNumber(const std::string& text, double& number) {
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // The whole text must be consumed and the result must be finite, so "1e1" reads as 10 while
    // "12a" and "inf" fail.
    return !text.empty() && *end == '\0' && std::isfinite(number);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Empty parts are kept: "a,,b" gives three parts and "" gives one empty part, so a stray
    // separator becomes an item that the caller rejects.
    while (at <= text.size()) {
        const std::size_t next = std::min(text.find(separator, at), text.size());
        parts.push_back(text.substr(at, next - at));
        at = next + 1;
    }
    return parts;
}

} // namespace

bool parseControllerMap(const std::string& text, std::vector<ControllerRoute>& routes, std::string& error) {
    for (const std::string& item : split(text, ',')) {
        const std::size_t equals = item.find('=');
        double controller = -1;
        if (equals == std::string::npos || !parseNumber(item.substr(0, equals), controller) ||
            controller < 0 || controller > 127 || controller != std::floor(controller)) {
            error = "--cc: \"" + item + "\" is not CONTROLLER=ADDRESS with a controller 0..127";
            return false;
        }
        // A and B name the instrument's two controller values (addresses 4000010 and 4000020).
        std::string target = item.substr(equals + 1);
        const std::string name = target.substr(0, target.find(':'));
        if (name == "A" || name == "a" || name == "B" || name == "b") {
            // Only the text before the first ':' is replaced, so "A:0:0.5" becomes "4000010:0:0.5"
            // and keeps its range.
            target.replace(0, name.size(), name == "A" || name == "a" ? "4000010" : "4000020");
        }
        const std::vector<std::string> parts = split(target, ':');
        double address = 0;
        double low = 0;
        double high = 0;
        if ((parts.size() != 1 && parts.size() != 3) || !parseNumber(parts[0], address) || address < 0 ||
            address > 4999999 || address != std::floor(address) ||
            (parts.size() == 3 && (!parseNumber(parts[1], low) || !parseNumber(parts[2], high)))) {
            error = "--cc: \"" + item +
                    "\": the target is not A, B, ADDRESS or one of them with :LOW:HIGH, with a "
                    "parameter address (patch kind x 1000000 + slot x 1000 + parameter x 10) and two "
                    "numbers";
            return false;
        }
        const int number = static_cast<int>(controller);
        // Routes already in the vector before this call count as well, and items parsed before an
        // error stay appended.
        if (std::any_of(routes.begin(), routes.end(),
                        [&](const ControllerRoute& route) { return route.controller == number; })) {
            error = "--cc: controller " + std::to_string(number) + " is mapped twice";
            return false;
        }
        // Without a range, low and high stay 0, and routeRange supplies the range later.
        routes.push_back({number, static_cast<std::int32_t>(address), parts.size() == 3,
                          static_cast<float>(low), static_cast<float>(high)});
    }
    return true;
}

bool routeRange(const SongDocument& song, int track, const ControllerRoute& route, float& low, float& high,
                std::string& why) {
    // Example: 2016030 decodes to kind 2, slot 16, parameter 3, and the last digit is dropped.
    const int kind = route.address / 1000000;
    const int slot = route.address % 1000000 / 1000;
    const int number = route.address % 1000 / 10;
    std::ostringstream place;
    place << "address " << route.address;
    if (kind == kControllers) {
        if (route.address != 4000010 && route.address != 4000020) {
            why = place.str() + " is no controller (4000010 is controller A, 4000020 controller B)";
            return false;
        }
        // A controller value runs from 0 to 1.
        low = route.ranged ? route.low : 0.0f;
        high = route.ranged ? route.high : 1.0f;
        // The bounds are checked only against 0..1, not against each other, so a low above high
        // gives an inverted mapping.
        if (!(low >= 0.0f && low <= 1.0f && high >= 0.0f && high <= 1.0f)) {
            why = place.str() + ": a controller value runs from 0 to 1";
            return false;
        }
        return true;
    }
    if (kind == kSettings) {
        if (slot != 0 || number < 1 || number > kSettingsCount) {
            why = place.str() + " is no setting (3000010 .. 3000050 are the five settings)";
            return false;
        }
        // A setting has no declared range here, so a route to one must carry its own.
        if (!route.ranged) {
            why =
                place.str() + " is a setting: give its range, e.g. " + std::to_string(route.address) + ":0:1";
            return false;
        }
    } else {
        const ModuleKindInfo* module = song.moduleAt(track, kind, slot);
        if (module == nullptr) {
            why = place.str() + ": track " + std::to_string(track) + " has no module in that slot";
            return false;
        }
        const ParameterSpec* spec = module->parameter(number);
        if (spec == nullptr) {
            why = place.str() + ": " + module->name + " has no parameter " + std::to_string(number);
            return false;
        }
        // A given range is used as is, without checking it against the parameter's declared
        // minimum and maximum.
        if (!route.ranged) {
            low = spec->minimum;
            high = spec->maximum;
            return true;
        }
    }
    low = route.low;
    high = route.high;
    return true;
}

float controllerToValue(int controllerValue, float low, float high) {
    // Worked in double: value 64 over 0..1 gives 64/127, about 0.504.
    return static_cast<float>(low + (static_cast<double>(high) - low) * controllerValue / 127.0);
}

int valueToController(float value, float low, float high) {
    // Also returns 0 when either bound is NaN, because the comparison is then false.
    if (!(high != low)) {
        return 0;
    }
    const double position = (static_cast<double>(value) - low) / (static_cast<double>(high) - low) * 127.0;
    // Limited before rounding: a long holds only 32 bits on Windows, and NaN has no nearest value.
    if (!(position > 0.0)) {
        return 0;
    }
    // Example: 0.5 over 0..1 gives 63.5, which lround rounds away from zero to 64.
    return position >= 127.0 ? 127 : static_cast<int>(std::lround(position));
}

} // namespace tonegraph
