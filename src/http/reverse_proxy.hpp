#pragma once
// The reverse-proxy engine: one instance per backend. It sends a copy of an
// incoming request to its target URL through a RoundTripper and streams the
// answer back to a ResponseWriter.
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/header_map.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/round_tripper.hpp"
#include "http/url.hpp"

namespace junction::http {

enum class ServeOutcome {
    // The exchange is over: the answer was relayed, or the request was given
    // up with nothing written (transport failure, protocol switch, unprintable
    // upgrade type). A transport failure is reported through the RoundTripper.
    finished,
    // Copying the response body failed part-way: the client connection has
    // been aborted and the request must not be retried or judged.
    abandoned,
};

class ReverseProxy {
public:
    // `injectedHeaders` (one field per name) replace the client's values of
    // the same names on every request sent to `target`.
    ReverseProxy(Url target, HeaderMap injectedHeaders, std::shared_ptr<RoundTripper> transport);

    // Forwards r (left untouched: the engine works on its own copy) and
    // relays the answer to w. Never writes an error reply of its own.
    boost::asio::awaitable<ServeOutcome> serve(ResponseWriter& w, const Request& r) const;

    const Url& target() const { return target_; }

private:
    OutboundRequest outboundCopy(const Request& r) const;
    // Fills `out` with the request headers sent on: the client's and the
    // injected ones, less the hop-by-hop ones, with the upgrade asked for
    // and the client appended to X-Forwarded-For.
    void forwardHeaders(HeaderMap& out, const Request& r, std::string_view upgrade) const;

    const Url target_;
    const HeaderMap injectedHeaders_;
    const std::shared_ptr<RoundTripper> transport_;
};

// Whether the response body is flushed to the client after every write:
// for event streams (they must arrive event by event) and for bodies of
// unknown length (nothing tells the server how much more will come).
bool flushesEveryWrite(std::string_view contentType, std::int64_t contentLength);

}  // namespace junction::http
