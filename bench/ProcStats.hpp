#pragma once

#include <sys/types.h>

#include <cstdint>

// Figures of another process read from /proc.
struct TProcStats {
    uint64_t CpuNs = 0;       // CPU time of all its threads so far (clock-tick resolution)
    uint64_t RssKiB = 0;      // resident set now
    uint64_t PeakRssKiB = 0;  // high-water mark of the resident set
    bool Ok = false;
};

TProcStats ReadProcStats(pid_t pid);
