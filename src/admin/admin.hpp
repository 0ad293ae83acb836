#pragma once
// The admin surface under "/ruv": the page, the configuration file (read;
// replace and apply at once) and the status report.
#include <memory>
#include <string>

#include "http/router.hpp"

namespace junction::server {
class Proxy;
}

namespace junction::admin {

// The admin router for the process's Proxy. `password` guards reading and
// replacing the configuration; empty refuses both.
std::shared_ptr<const http::Router> adminHandlers(server::Proxy& proxy, std::string password);

// The status report of every pool of every listener, as one compact JSON
// array followed by a line feed.
std::string statusReport(const server::Proxy& proxy);

}  // namespace junction::admin
