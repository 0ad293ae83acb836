#pragma once
// What a reverse proxy does to a request on its way out and to the answer on
// its way back: the outbound copy of a client request for one target, and
// the relay of the target's answer to the client. Both are plain steps;
// choosing the target and judging the outcome is the caller's business.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/header_map.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/round_tripper.hpp"
#include "http/url.hpp"

namespace junction::forward {

// The request to send to `target`: the client's request rewritten onto the
// target URL (path joined, queries merged, Host of the target), with
// `injected` (one field per name) replacing the client's values of the same
// names, hop-by-hop headers removed, the upgrade asked for kept and the
// client appended to X-Forwarded-For; Expect is not passed on. r is left
// untouched but for its body, which the transport receives as it sends it
// when it is not at hand, so every attempt starts from the same request.
// None when the request asks for an upgrade to an unprintable protocol:
// such a request is never sent.
std::optional<http::OutboundRequest> outboundCopy(http::Request& r, const http::Url& target,
                                                  const http::HeaderMap& injected);

// Adds the end-to-end fields of a backend's answer to `out`: all but the
// hop-by-hop ones (the fixed list and those its Connection header names).
void addEndToEndHeaders(http::HeaderMap& out, const http::HeaderMap& headers);

// True when every byte is printable ASCII (space to tilde).
bool isPrintableAscii(std::string_view s);

// Passes informational (1xx, not 101) responses on to the client while the
// exchange waits for the final one, and remembers the first code the backend
// sent. A client that expected 100-continue got it from the server when its
// body was read, so a backend's 100 is not passed on to it a second time, but
// is remembered all the same.
class InformationalRelay final : public http::InformationalSink {
public:
    InformationalRelay(http::ResponseWriter& w, const http::Request& r);
    boost::asio::awaitable<void> informational(int code, const http::HeaderMap& headers) override;
    int firstCode() const { return firstCode_; }

private:
    http::ResponseWriter& w_;
    bool continueAnswered_;
    int firstCode_ = 0;
};

enum class Relay {
    relayed,    // the whole answer reached the client's writer
    abandoned,  // the body broke off part-way: the client connection is aborted
};

// Streams a final answer (not 101) to the client: status, headers less the
// hop-by-hop ones, body piece by piece with the flush rule, then trailers.
// A body flushed piece by piece may stream for hours: once its head is sent,
// the header fields of the request and of the answer are let go.
// A failed body read is logged against `targetHost` unless the client left.
boost::asio::awaitable<Relay> relayResponse(http::ResponseWriter& w, http::BackendResponse& answer, http::Request& r,
                                            std::string_view targetHost);

// Whether the response body is flushed to the client after every write:
// for event streams (they must arrive event by event) and for bodies of
// unknown length (nothing tells the server how much more will come).
bool flushesEveryWrite(std::string_view contentType, std::int64_t contentLength);

}  // namespace junction::forward
