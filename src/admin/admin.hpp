#pragma once
// The admin surface under "/ruv": the page, the configuration file (read;
// replace and apply at once), the status report, the metrics and the live
// figures.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "http/server.hpp"

namespace junction::server {
class Proxy;
}

namespace junction::admin {

class StatsRing;
class StatsSampler;
struct Reading;

// Path patterns with their handlers, mounted on every listener's router
// beside the proxied paths.
using Routes = std::vector<std::pair<std::string, http::Handler>>;

// The admin handlers for the process's Proxy: "/ruv", "/ruv/config",
// "/ruv/status", "/ruv/metrics", "/ruv/stats" (from the sampler's ring), and
// a not-found reply for the rest of "/ruv/". `password` guards reading and
// replacing the configuration; empty refuses both, which is logged once here.
Routes adminHandlers(server::Proxy& proxy, const StatsSampler& sampler, std::string password);

// The status report of every pool of every listener, as one compact JSON
// array followed by a line feed.
std::string statusReport(const server::Proxy& proxy);

// Every counter and gauge in the Prometheus text format (0.0.4).
std::string metricsReport(const server::Proxy& proxy);

// The live figures of every listener and backend of the snapshot in force,
// from a ring of readings `interval` apart and the reading `now`, as one
// compact JSON object followed by a line feed: "time" (the local time of
// day, as in the status report's dead_until), "interval_seconds", and
// "listeners" ({listen, rate, series}) and "backends" ({url, rate, series,
// error_rate, p50_ms, p99_ms}); rates in requests per second, series one
// value per interval, oldest first. Backend URLs have their passwords masked.
std::string statsReport(const server::Proxy& proxy, const StatsRing& ring, const Reading& now,
                        std::chrono::seconds interval);

}  // namespace junction::admin
