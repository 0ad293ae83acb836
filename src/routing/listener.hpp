#pragma once
// A listening address's request handler: chooses a pool from the routing
// table in force and hands the request to forwarding.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "routing/listener_state.hpp"

namespace junction::routing {

// The pool chosen for a request; pool and label point into the table it came from.
struct Choice {
    const pool::lbState* pool = nullptr;
    std::string_view label;        // names the route
    metrics::SeriesId series = 0;  // where the route's requests are counted
};

// A request dispatch answers itself instead of forwarding.
struct Refusal {
    int status = 0;
    std::string message;
};

// Chooses the pool by cookie, body field, path prefix or default, in that
// order. Cuts a matched prefix off r's path and buffers r's body when it had
// to be inspected.
boost::asio::awaitable<std::expected<Choice, Refusal>> choose(const listenerState& table, http::Request& r);

class Listener {
public:
    // `index`: where the table of the address `listen` stands in every snapshot.
    Listener(std::size_t index, std::string listen) : index_(index), listen_(std::move(listen)) {}

    std::size_t index() const { return index_; }
    const std::string& listen() const { return listen_; }

    // Serves one non-admin request with the calling worker's snapshot:
    // dispatch, then forwarding or the error reply. Counts the request by
    // route and status class, and its duration.
    boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

private:
    std::size_t index_;
    std::string listen_;
};

// True when the request's Content-Type is missing, empty, application/json
// or ends in "+json" (parameters and case ignored).
bool bodyLikelyJSON(const http::Request& r);

}  // namespace junction::routing
