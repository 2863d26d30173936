// Resident and peak memory of the benchmark process (Linux: /proc/self/status), for benchmarks that
// report what a piece of the program keeps in memory.
#pragma once

#include <cstdio>

namespace tonegraph::bench {

struct ProcessMemory {
    double resident = 0; // bytes
    double peak = 0;     // bytes, the high-water mark since start (or since resetPeakMemory)
};

inline ProcessMemory processMemory() {
    ProcessMemory m;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            long kb = 0;
            if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) {
                m.resident = kb * 1024.0;
            } else if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) {
                m.peak = kb * 1024.0;
            }
        }
        std::fclose(status);
    }
    return m;
}

// Starts a new peak: writing 5 to clear_refs resets the process's resident high-water mark.
inline void resetPeakMemory() {
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

} // namespace tonegraph::bench
