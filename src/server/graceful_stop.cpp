#include "server/graceful_stop.hpp"

#include <signal.h>

#include "log/logger.hpp"
#include "metrics/counters.hpp"

namespace junction::server {
namespace {

// How often the drain looks whether everything has finished; a second
// signal is taken at once.
constexpr auto pollInterval = std::chrono::milliseconds(20);

// Ends the process without tearing it down: the workers' gathered log
// lines are queued and the log written out first, and the kernel closes
// what is left.
[[noreturn]] void exitNow(http::Workers& workers, int status) {
    workers.runOnEachAndWait(log::flushGathered);
    log::exitProcess(status);
}

}  // namespace

void stopGracefully(int signal, const std::vector<std::unique_ptr<http::ListeningSocket>>& servers,
                    http::Workers& workers, Signals& signals, std::chrono::seconds drain) {
    for (const auto& server : servers) server->close();
    workers.drain();
    log::printf("[shutdown] {}: listeners closed; waiting up to {}s for {} request(s) in flight", signalName(signal),
                drain.count(), metrics::activity().requestsInFlight);

    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto activity = metrics::activity();
        if (activity.idle()) exitNow(workers, 0);
        // Whole seconds compared: a bound of any size cannot overflow.
        if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) >= drain) {
            log::printf(
                "[shutdown] drain bound of {}s reached with {} request(s) in flight and {} connection(s) open; exiting",
                drain.count(), activity.requestsInFlight, activity.connectionsOpen);
            exitNow(workers, 0);
        }
        int second = signals.waitFor(pollInterval);
        if (second == SIGTERM || second == SIGINT) {
            log::printf("[shutdown] {} again: exiting at once with {} request(s) in flight", signalName(second),
                        activity.requestsInFlight);
            exitNow(workers, 1);
        }
    }
}

}  // namespace junction::server
