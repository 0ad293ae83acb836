#pragma once
// The orderly end of the process on SIGTERM or SIGINT.
#include <chrono>
#include <memory>
#include <vector>

#include "http/server.hpp"
#include "server/signals.hpp"

namespace junction::server {

// Closes the listening sockets (new connections are refused), logs one
// "[shutdown]" line, closes idle client connections and lets requests in
// flight (and whatever else holds a metrics::RequestInFlight) finish, each
// connection closing after its last response. Ends the process with status
// 0 once nothing is left or when `drain` has passed (logging what was cut
// short), and with status 1 at once on a second SIGTERM or SIGINT.
[[noreturn]] void stopGracefully(int signal, const std::vector<std::unique_ptr<http::ListeningSocket>>& servers,
                                 http::Workers& workers, Signals& signals, std::chrono::seconds drain);

}  // namespace junction::server
