#pragma once
// What the kernel tells about this process, read from /proc when asked.
#include <optional>

namespace junction::metrics {

struct ProcessFigures {
    double cpuSeconds = 0;  // user and system time
    double startTime = 0;   // Unix time in seconds
    double residentBytes = 0;
    double openDescriptors = 0;
    double maxDescriptors = 0;  // the soft limit
};

// Nothing when /proc cannot be read (no Linux /proc mounted).
std::optional<ProcessFigures> processFigures();

}  // namespace junction::metrics
