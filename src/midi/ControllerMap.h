// MIDI controllers as parameter changes. A song's score carries, besides its notes, parameter
// changes: a value for one parameter of a module of the track's instrument, one of its five
// settings, or one of its two controller values A and B, given by its address. A controller is
// mapped to an address; its values 0..127 span the parameter's declared range (0..1 for the
// controller values), or a range given with the map.
#pragma once

#include "midi/SongDocument.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tonegraph {

struct ControllerRoute {
    int controller = 0;       // 0..127
    std::int32_t address = 0; // patch kind x 1,000,000 + slot x 1000 + parameter number x 10
    bool ranged = false;      // low and high given with the map
    float low = 0.0f;         // the value of controller value 0
    float high = 0.0f;        // the value of controller value 127
};

// Parses "CONTROLLER=ADDRESS[:LOW:HIGH],...", e.g. "1=A,74=2016030:0:0.5". Controller 0..127, each
// at most once; A and B stand for the instrument's controller values (addresses 4000010 and
// 4000020). False and a message on anything else.
bool parseControllerMap(const std::string& text, std::vector<ControllerRoute>& routes, std::string& error);

// The range a route spans on a track: the one given with the map, or the declared range of the
// parameter its address names. False and the reason when the track has no such parameter (or
// the address is a setting and no range was given).
bool routeRange(const SongDocument& song, int track, const ControllerRoute& route, float& low, float& high,
                std::string& why);

// Controller value 0..127 to a parameter value within low..high, and back (rounded to the
// nearest controller value, clamped to 0..127).
float controllerToValue(int controllerValue, float low, float high);
int valueToController(float value, float low, float high);

} // namespace tonegraph
