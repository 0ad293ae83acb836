#pragma once
// The admin surface under "/ruv": the page, the configuration file (read;
// replace and apply at once), the status report and the metrics.
#include <string>
#include <utility>
#include <vector>

#include "http/server.hpp"

namespace junction::server {
class Proxy;
}

namespace junction::admin {

// Path patterns with their handlers, mounted on every listener's router
// beside the proxied paths.
using Routes = std::vector<std::pair<std::string, http::Handler>>;

// The admin handlers for the process's Proxy: "/ruv", "/ruv/config",
// "/ruv/status", "/ruv/metrics", and a not-found reply for the rest of
// "/ruv/". `password` guards reading and replacing the configuration; empty
// refuses both.
Routes adminHandlers(server::Proxy& proxy, std::string password);

// Applies config.json as it is on disk, as an upload would be applied but
// without writing anything (SIGHUP). A refusal is logged as "[reload] "
// and the text an upload's reply would carry; nothing changes then.
void reloadFromFile(server::Proxy& proxy);

// The status report of every pool of every listener, as one compact JSON
// array followed by a line feed.
std::string statusReport(const server::Proxy& proxy);

// Every counter and gauge in the Prometheus text format (0.0.4).
std::string metricsReport(const server::Proxy& proxy);

}  // namespace junction::admin
