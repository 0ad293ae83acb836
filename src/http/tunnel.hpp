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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "log/error.hpp"

namespace junction::http {

class ResponseWriter;
class Response;

// One side of a tunnel: a connection whose bytes are no longer HTTP.
class TunnelEnd {
public:
    virtual ~TunnelEnd() = default;

    // Bytes that arrived before the switch was complete, after the head that
    // completed it; they are delivered before anything read later.
    std::string early;

    // Waits until a read would not block, where the stream can tell, so that
    // a quiet side holds no buffer while it waits; returns at once otherwise.
    virtual boost::asio::awaitable<void> waitReadable() = 0;
    // Reads what is there into `into`, at once after waitReadable() where
    // the stream can; 0 bytes at the end of input.
    virtual boost::asio::awaitable<Result<std::size_t>> readSome(std::span<char> into) = 0;
    virtual boost::asio::awaitable<Result<void>> writeAll(std::string_view bytes) = 0;
    // Passes an end of input on: the peer reads to its end, and may still send.
    virtual void shutdownSend() = 0;
    // Ends the connection; pending reads and writes fail at once.
    virtual void close() = 0;
};

// Bytes carried: up from the client to the backend, down the other way.
struct TunnelTotals {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
};

// Carries bytes both ways until both directions have ended, then closes both
// ends. Each direction holds at most one buffer, and only while bytes are
// on their way: it reads no more until the other side has taken them.
boost::asio::awaitable<TunnelTotals> carryTunnel(TunnelEnd& client, TunnelEnd& backend);

// Why a backend's 101 answer to a request that asked to switch to `asked`
// (empty: asked for none) cannot be relayed; nothing when it can. A switch
// is relayed only to the protocol asked for, letter case ignored.
std::optional<std::string> switchRefusal(std::string_view asked, const Response& answer);

// Relays the backend's 101 (its headers less the hop-by-hop ones, with the
// upgrade) to the client, carries the tunnel until it ends and logs
// "[upgrade] <label> -> <host>: closed after ..., n bytes up, m bytes down".
// False when the client's connection could not be taken over (nothing was
// carried, the backend's connection is dropped).
boost::asio::awaitable<bool> relaySwitch(ResponseWriter& w, Response& answer, std::string_view label,
                                         std::string_view host);

}  // namespace junction::http
