#pragma once
// The client side of one HTTP exchange: what forwarding hands to the
// outbound transport, and the response it gets back. The transport
// (src/outbound) implements RoundTripper.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
    Url url;                           // target: scheme, host, path/rawPath, query
    std::string host;                  // the Host header to send
    HeaderMap headers;                 // everything else to send, hop-by-hop headers already removed
    std::string_view body;             // the whole body when it is at hand; sent with Content-Length when not empty
    BodyStream* bodyStream = nullptr;  // else the body, read as it is sent
    std::string_view upgrade;          // the protocol asked for (also in headers), or empty
    ClientGone* clientGone = nullptr;  // aborts the exchange when fired
    InformationalSink* informational = nullptr;
    // How long the backend may take, once the request has left whole, to
    // send the first head of its answer; zero: no bound.
    std::chrono::seconds answerTimeout{0};
    // Times this request was sent before, to the same backend: only a first
    // send takes an idle HTTP/1 connection, and the requests sent more often
    // get a new shared connection's first streams.
    int resends = 0;
    // Leaves with the other requests its worker makes in the same stretch of
    // work (outbound/request_batch.hpp): for the streams of an HTTP/2 client,
    // which arrive several to a read. A lone request leaves at once.
    bool leavesInBatch = false;

    std::uint64_t bodySize() const { return bodyStream ? bodyStream->size() : body.size(); }
    // Whether the backend may receive it twice: its method is idempotent, or
    // it carries an idempotency key.
    bool mayArriveTwice() const {
        for (std::string_view safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
            if (method == safe) return true;
        return headers.has("Idempotency-Key") || headers.has("X-Idempotency-Key");
    }
};

// What became of a request that brought no answer, as far as the transport
// can tell; forwarding decides from it whether the request is sent again.
struct SendFailure {
    enum class Fate {
        neverWritten,        // nothing of the request went out
        writtenUnanswered,   // some of it went out, nothing came back
        refusedUnprocessed,  // the backend said it did not process it (HTTP/2)
        answerBroke,         // the backend's answer began, and failed
        timedOut,            // it went out whole, and no answer came within its answerTimeout
    };
    SendFailure(Error error, Fate fate = Fate::neverWritten, bool reusedConnection = false)
        : error(std::move(error)), fate(fate), reusedConnection(reusedConnection) {}

    Error error;
    Fate fate;
    bool reusedConnection;  // it went out on a connection that had served before
};

// A final response whose body is read in pieces. Destroying it before the
// end of the body closes the connection instead of keeping it for reuse.
class BackendResponse {
public:
    virtual ~BackendResponse() = default;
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
    // The upstream http proxy that carried the request in absolute form, or
    // empty: a 407 from there is the proxy's refusal, not the backend's answer.
    std::string_view upstreamProxyHost;
    // After a 101: the backend's connection, speaking the protocol switched
    // to from here on. Null when the exchange cannot switch.
    virtual std::unique_ptr<TunnelEnd> takeTunnelEnd() { return nullptr; }
    // Frees what only the heads needed (the header fields, and buffers kept
    // for the connection's next exchange), for a body that streams for long.
    virtual void releaseHeads() { headers = {}; }
};

using SendResult = std::expected<std::unique_ptr<BackendResponse>, SendFailure>;

class RoundTripper {
public:
    virtual ~RoundTripper() = default;
    // Sends the request once and returns the final response (status >= 200,
    // or 101), or what became of the request when no response arrived. A
    // request that asks for an upgrade goes over HTTP/1.1 on a connection of
    // its own.
    virtual boost::asio::awaitable<SendResult> roundTrip(OutboundRequest& request) = 0;
};

}  // namespace junction::http
