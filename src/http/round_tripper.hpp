#pragma once
// The client side of one HTTP exchange: what forwarding hands to the
// outbound transport, and the response it gets back. The transport
// (src/outbound) implements RoundTripper.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/cancel.hpp"
#include "http/header_map.hpp"
#include "http/tunnel_end.hpp"
#include "http/url.hpp"
#include "log/error.hpp"

namespace junction::http {

// Receives informational (1xx, not 101) responses while the exchange waits
// for the final one.
class InformationalSink {
public:
    virtual ~InformationalSink() = default;
    virtual boost::asio::awaitable<void> informational(int code, const HeaderMap& headers) = 0;
};

// A request body that is not at hand in memory: stored on disk, or still
// arriving from the client. Every attempt reads it from its start.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The length of the whole body, known before it is sent.
    virtual std::uint64_t size() const = 0;
    // The bytes from `offset` on (below size()): at least one, viewed where
    // they lie or copied into `scratch`; the view lasts until the next call.
    virtual boost::asio::awaitable<Result<std::string_view>> readAt(std::uint64_t offset, std::span<char> scratch) = 0;
    // Waits for every byte, for senders that must copy without waiting.
    virtual boost::asio::awaitable<Result<void>> readRest() = 0;
    // Copies bytes from `offset` on, once readRest() has succeeded.
    virtual Result<std::size_t> copyAt(std::uint64_t offset, std::span<char> out) const = 0;
};

struct OutboundRequest {
    std::string method;
    Url url;             // target: scheme, host, path/rawPath, query
    std::string host;    // the Host header to send
    HeaderMap headers;   // everything else to send, hop-by-hop headers already removed
    std::string_view body;  // the whole body when it is at hand; sent with Content-Length when not empty
    BodyStream* bodyStream = nullptr;  // else the body, read as it is sent
    std::string_view upgrade;  // the protocol asked for (also in headers), or empty
    ClientGone* clientGone = nullptr;          // aborts the exchange when fired
    InformationalSink* informational = nullptr;

    std::uint64_t bodySize() const { return bodyStream ? bodyStream->size() : body.size(); }
};

// A final response whose body is read in pieces. Destroying it before the
// end of the body closes the connection instead of pooling it.
class Response {
public:
    virtual ~Response() = default;
    int status = 0;
    HeaderMap headers;
    std::int64_t contentLength = -1;  // -1 when the length is not stated
    // The next piece of the body; an empty view at the end of the body.
    // The view stays valid until the next call.
    virtual boost::asio::awaitable<Result<std::string_view>> read() = 0;
    // Trailer fields, complete once read() has returned the end of the body.
    HeaderMap trailers;
    // Names announced by the response's Trailer header.
    std::vector<std::string> announcedTrailers;
    // After a 101: the backend's connection, speaking the protocol switched
    // to from here on. Null when the exchange cannot switch.
    virtual std::unique_ptr<TunnelEnd> takeTunnelEnd() { return nullptr; }
};

class RoundTripper {
public:
    virtual ~RoundTripper() = default;
    // Sends the request and returns the final response (status >= 200, or 101),
    // or a transport error when no response arrived. A request that asks for
    // an upgrade goes over HTTP/1.1 on a connection of its own.
    virtual boost::asio::awaitable<Result<std::unique_ptr<Response>>> roundTrip(OutboundRequest& request) = 0;
};

}  // namespace junction::http
