#pragma once
// A listening address's request handler: chooses a pool from the routing
// table in force and hands the request to forwarding.
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "routing/listener_state.hpp"

namespace junction::routing {

// The pool chosen for a request. It holds the table the pool belongs to, so
// a reload that publishes a new table meanwhile leaves both valid.
struct Choice {
    std::shared_ptr<const listenerState> table;
    const pool::lbState* pool = nullptr;
    std::string_view label;  // names the route; points into `table`
};

// A request dispatch answers itself instead of forwarding.
struct Refusal {
    int status = 0;
    std::string message;
};

class Listener {
public:
    // The routing table in force. Publishers store a whole new table;
    // requests load it once and keep it until they end.
    std::atomic<std::shared_ptr<const listenerState>> state;

    // Serves one non-admin request: dispatch, then forwarding or the error reply.
    boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

    // Chooses the pool by cookie, body field, path prefix or default, in that
    // order. Cuts a matched prefix off r's path and buffers r's body when it
    // had to be inspected.
    boost::asio::awaitable<std::expected<Choice, Refusal>> choose(http::Request& r) const;
};

// True when the request's Content-Type is missing, empty, application/json
// or ends in "+json" (parameters and case ignored).
bool bodyLikelyJSON(const http::Request& r);

}  // namespace junction::routing
