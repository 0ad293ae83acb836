#pragma once
// The backend's side of a tunnel: an outbound connection after a protocol
// switch, whatever its stream (plain, TLS, through a proxy).
#include <memory>
#include <string>

#include "http/tunnel_end.hpp"
#include "outbound/idle_connections.hpp"

namespace junction::outbound {

// The connection is never kept for reuse again; `early` are the bytes that followed
// the 101 head.
std::unique_ptr<http::TunnelEnd> tunnelEndOf(std::unique_ptr<BackendConnection> connection, std::string early);

}  // namespace junction::outbound
