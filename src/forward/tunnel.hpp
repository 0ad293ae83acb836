#pragma once
// Protocol upgrades (WebSocket and others). Once a backend has agreed to
// switch protocols, the client's connection and the backend's carry bytes
// both ways, untouched, until both sides have closed: an end of input on one
// side is passed on as a half-close to the other, and a broken side closes
// both.
//
// A tunnel is a request in flight: it runs inside the handler of the request
// that asked for the switch, so whatever counts or waits for requests in
// flight (a graceful stop, making room under descriptor pressure) sees it
// until it has ended. Closing the client connection's socket ends the tunnel
// at once, with both of its sides closed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/tunnel_end.hpp"

namespace junction::http {
class ResponseWriter;
class BackendResponse;
}  // namespace junction::http

namespace junction::forward {

// Bytes carried: up from the client to the backend, down the other way.
struct TunnelTotals {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
};

// Carries bytes both ways until both directions have ended, then closes both
// ends. Each direction holds at most one buffer, and only while bytes are
// on their way: it reads no more until the other side has taken them.
boost::asio::awaitable<TunnelTotals> carryTunnel(http::TunnelEnd& client, http::TunnelEnd& backend);

// Why a backend's 101 answer to a request that asked to switch to `asked`
// (empty: asked for none) cannot be relayed; nothing when it can. A switch
// is relayed only to the protocol asked for, letter case ignored.
std::optional<std::string> switchRefusal(std::string_view asked, const http::BackendResponse& answer);

// Relays the backend's 101 (its headers less the hop-by-hop ones, with the
// upgrade) to the client, carries the tunnel until it ends and logs
// "[upgrade] <label> -> <host>: closed after ..., n bytes up, m bytes down".
// False when the client's connection could not be taken over (nothing was
// carried, the backend's connection is dropped).
boost::asio::awaitable<bool> relaySwitch(http::ResponseWriter& w, http::BackendResponse& answer, std::string_view label,
                                         std::string_view host);

}  // namespace junction::forward
