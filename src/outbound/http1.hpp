#pragma once
// One HTTP/1.1 exchange on an outbound connection: the request head written
// by hand, head and body sent in one gather write, and the response read
// incrementally, its body streamed in pieces.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/round_tripper.hpp"
#include "outbound/idle_connections.hpp"

namespace junction::outbound {

struct RequestForm {
    bool absoluteTarget = false;          // the request goes to an http proxy
    std::string_view proxyAuthorization;  // "Basic ..." for that proxy, or empty
    bool askGzip = false;                 // add Accept-Encoding: gzip
};

// Refuses what cannot be written as a request head: an invalid method,
// header name or value, or Host.
Result<void> checkRequest(const http::OutboundRequest& request);

// Replaces `out` with the head of a request that passed checkRequest.
void writeRequestHead(std::string& out, const http::OutboundRequest& request, const RequestForm& form);

// Whether the request carries a Content-Length: when it has a body, and
// (as zero) for a method that normally has one.
bool statesBodyLength(const http::OutboundRequest& request);

// The names a response's Trailer fields announce, canonicalised.
std::vector<std::string> trailerNames(const http::HeaderMap& headers);

// An exchange that brought no response, with what went out and came back.
struct AttemptFailure {
    Error error;
    bool requestWritten = false;  // some bytes of the request went out
    bool answerStarted = false;   // some bytes of an answer came back
    bool refused = false;         // the backend said it did not process the request
    bool timedOut = false;        // no answer came within the request's answerTimeout

    http::SendFailure::Fate fate() const {
        using Fate = http::SendFailure::Fate;
        if (refused) return Fate::refusedUnprocessed;
        if (timedOut) return Fate::timedOut;
        if (answerStarted) return Fate::answerBroke;
        return requestWritten ? Fate::writtenUnanswered : Fate::neverWritten;
    }
};

using ExchangeResult = std::expected<std::unique_ptr<http::BackendResponse>, AttemptFailure>;

// Sends connection->head and the request body, relays informational answers
// to request.informational and returns the final response, which owns the
// connection from then on and gives it back to `idleConnections` after a complete,
// reusable body. A backend that answers before it has taken the whole body and
// closes has answered: the failed write is no failure then, and the connection
// ends with the answer.
asio::awaitable<ExchangeResult> exchange(std::unique_ptr<BackendConnection> connection, http::OutboundRequest& request,
                                         IdleConnections& idleConnections);

}  // namespace junction::outbound
