// Tempo-synchronised rates: cycles per four beats (one 4/4 bar) for each sync setting.
// Setting 0 means "not synchronised" and is never read as a rate.
#pragma once

#include <array>

namespace tonegraph {

inline constexpr int kTempoSyncCount = 20;

inline constexpr std::array<float, kTempoSyncCount> kTempoSyncTable = {
    0.0f, 64.0f, 32.0f,      16.0f, 8.0f,       4.0f,   2.0f,    1.0f,     0.5f,        0.25f,
    3.0f, 1.5f,  1.3333334f, 6.0f,  2.6666667f, 0.125f, 0.0625f, 0.03125f, 0.33333334f, 0.16666667f,
};

// The note value of one cycle at each sync setting, as song files name them: "1/16" is a
// sixteenth note, "2/1" two bars, "1/4." a dotted quarter, "1/2t" a half-note triplet.
inline constexpr std::array<const char*, kTempoSyncCount> kTempoSyncNames = {
    "off",  "1/64", "1/32", "1/16", "1/8",  "1/4", "1/2",  "1/1",  "2/1", "4/1",
    "1/2t", "1/1t", "1/2.", "1/4t", "1/4.", "8/1", "16/1", "32/1", "3/1", "6/1",
};

// Cycles per second of a module with sync setting index (1..19) at the given tempo.
inline float tempoSyncRate(int index, float beatsPerSecond) noexcept {
    return kTempoSyncTable[index] * beatsPerSecond * 0.25f;
}

} // namespace tonegraph
