#pragma once
// The shared outbound transport: every request forwarded to a backend leaves
// through it. Idle keep-alive connections (200 in all, 50 per host, 90 s), TLS
// verified against the system's trusted roots, transparent gzip, and the
// upstream proxy of the configuration. No timeouts of its own.
#include <memory>

#include "config/config.hpp"
#include "http/round_tripper.hpp"
#include "log/error.hpp"

namespace junction::outbound {

// The shared outbound transport; one per configuration generation. Logs the
// "[proxy]" line when a proxy is configured. Errors: an invalid proxy value.
Result<std::shared_ptr<http::RoundTripper>> newTransport(const config::ProxyConfig& pc);

// Backend connections kept idle for reuse, by every transport of the process.
int idleConnectionCount();

// How many backend connections the process keeps idle, in all and per
// backend (200 and 50 unless set); they hold for connections put back from
// now on.
void limitIdleConnections(int total, int perHost);

}  // namespace junction::outbound
