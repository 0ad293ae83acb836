#pragma once
// The signals that stop (SIGTERM, SIGINT) and reload (SIGHUP) the process,
// taken one at a time by a thread that asks for them instead of by a
// handler that interrupts whatever runs.
#include <chrono>
#include <string_view>

namespace junction::server {

class Signals {
public:
    // Blocks the three signals in the calling thread and in every thread it
    // starts from then on, so that they stay pending until taken: create it
    // before any other thread.
    Signals();

    // The next of them; waits for ever.
    int wait();
    // The next of them, or 0 when none came within `limit`.
    int waitFor(std::chrono::milliseconds limit);
};

// "SIGTERM", "SIGINT" or "SIGHUP".
std::string_view signalName(int signal);

}  // namespace junction::server
