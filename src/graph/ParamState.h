// Per-parameter smoothing and modulation of an audio module's continuous parameters: a gliding
// offset that absorbs jumps made while the module sounds, plus up to ten modulation routes that
// add a control module's output, each scaled by an amount.
#pragma once

namespace tonegraph {

class Module;

inline constexpr int kRouteCount = 10;

// One modulation route: the control module whose output 0 drives the parameter, and its depth.
struct ModRoute {
    Module* source = nullptr; // null: the route is free
    int routeId = -1;         // the source identifier the route was added with; -1 = never used
    float amount = 0.0f;
};

struct ParamState {
    ModRoute routes[kRouteCount];
    float offset = 0.0f;      // current smoothing offset, added to the parameter
    float offsetStep = 0.0f;  // change of offset over the current block
    float offsetSlope = 0.0f; // offsetStep per frame
    float smoothing = 0.03f;  // fraction of the offset removed per millisecond
    float maxSlope = 10.0f;   // largest change of the offset per millisecond, in parameter units
    float sampleRate = 0.0f;

    // Starts this block's part of the offset's decay: exponential with a slope limit. frames > 0.
    void advanceSmoothing(int frames) noexcept;
    // Drops the offset: the parameter jumps to its stored value.
    void clearSmoothing() noexcept { offset = offsetStep = offsetSlope = 0.0f; }
    // Number of routes with a source.
    int activeRouteCount() const noexcept;
};

// What a route command asks of a parameter's route table.
enum class RouteOp : int { SetRouteAmount = 0, AddRoute = 1, RemoveRoute = 2, ChangeRouteSource = 3 };

} // namespace tonegraph
