#pragma once
// The start-up summary of one listener: its address, every backend of every
// pool with its weight, and where the admin page is.
#include <string>
#include <string_view>

namespace junction::routing {
struct listenerState;
}

namespace junction::server {

void logListener(const routing::listenerState& table);

// The admin page's address for a listen address: ":18001" gives
// http://localhost:18001/ruv (https:// on a TLS listener); an address naming
// a host keeps that host.
std::string adminUrl(std::string_view listen, bool tls = false);

}  // namespace junction::server
