#pragma once
// Forwarding one request to a pool with failover.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/round_tripper.hpp"
#include "metrics/counters.hpp"
#include "pool/lb_state.hpp"
#include "pool/pool_policy.hpp"

namespace junction::forward {

// Sends `request` to its backend through `transport`, and sends it again
// where that can do no harm (an HTTP/2 stream refused unprocessed, a
// keep-alive connection the backend had closed): the response, or why the
// backend could not be reached.
boost::asio::awaitable<Result<std::unique_ptr<http::BackendResponse>>> send(http::RoundTripper& transport,
                                                                            http::OutboundRequest& request);

// The pool dispatch chose for a request, with what forwarding needs to
// know of its route.
struct RoutedPool {
    const pool::lbState& lb;
    std::string_view label;          // names the route in log lines
    metrics::SeriesId route;         // where the route's figures are counted
    const pool::PoolPolicy& policy;  // the listener's retry, answer-time and queue rules
};

// Produces the whole response for r from its pool, sending through
// `transport`.
boost::asio::awaitable<void> forwardRequest(http::ResponseWriter& w, http::Request& r, const RoutedPool& to,
                                            http::RoundTripper& transport);

}  // namespace junction::forward
