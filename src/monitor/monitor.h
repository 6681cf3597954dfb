// monitor.h - process-wide state of the periodic monitor.
#ifndef DVRCORE_MONITOR_MONITOR_H
#define DVRCORE_MONITOR_MONITOR_H

#include <cstdint>
#include <ctime>

// Wall-clock seconds read by the previous tick; 0 before the first tick.
// Written only by the monitor's tick.
extern std::time_t lastTickTime;

// Resident memory above this many bytes is low memory (190 MiB).
constexpr uint64_t memoryThreshold = 199229440u;

// Resident set size of this process in bytes; 0 when it cannot be read.
uint64_t ReadResidentBytes();

#endif
