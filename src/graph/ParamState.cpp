/*
 * Decays a parameter's smoothing offset one block at a time and counts its live routes.
 */
#include "graph/ParamState.h"

#include "dsp/Maths.h"

#include <cmath>

namespace tonegraph {

void ParamState::advanceSmoothing(int frames) noexcept {
    if (offset > -0.000001f && offset < 0.000001f) {
        clearSmoothing();
        return;
    }
    offset += offsetStep;
    // At 48000 Hz a 256-frame block lasts about 5.33 ms, so the fraction is 1 - 0.97^5.33, about
    // 0.15, and the limit is about 53 units.
    const float ms = static_cast<float>(frames) / sampleRate * 1000.0f;
    const float fraction = 1.0f - maths::pow(1.0f - smoothing, ms);
    const float limit = maxSlope * ms;
    float d = fraction * offset;
    if (d < -limit) {
        d = -limit;
    } else if (d > limit) {
        d = limit;
    }
    offsetStep = -d;
    offsetSlope = -d / static_cast<float>(frames);
}

int ParamState::activeRouteCount() const noexcept {
    int count = 0;
    for (const ModRoute& route : routes) {
        count += route.source != nullptr;
    }
    return count;
}

} // namespace tonegraph
