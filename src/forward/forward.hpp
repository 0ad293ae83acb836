#pragma once
// Forwarding one request to a pool with failover.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/round_tripper.hpp"
#include "pool/lb_state.hpp"

namespace junction::forward {

// Produces the whole response for r from lb (never null), sending through
// `transport`. `label` names the route in log lines.
boost::asio::awaitable<void> forwardRequest(http::ResponseWriter& w, http::Request& r, const pool::lbState& lb,
                                          std::string_view label, http::RoundTripper& transport);

}  // namespace junction::forward
