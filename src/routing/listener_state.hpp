#pragma once
// A listener's routing table: the default pool and the path, cookie and body
// routes, compiled and validated from a ListenerConfig, and the certificate
// of a TLS listener. Immutable once built; a listener and every request that
// loaded it share it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "log/error.hpp"
#include "metrics/counters.hpp"
#include "pool/lb_state.hpp"
#include "pool/pool_policy.hpp"

namespace junction::http {
struct Request;
class RequestBody;
class RoundTripper;
class TlsCredentials;
}  // namespace junction::http

namespace junction::routing {

// Every route also carries its dispatch label, built once here so that
// requests do not format one each, and the series its requests are counted in.
struct route {
    std::string prefix;  // normalised: starts with "/", never ends with "/"
    std::unique_ptr<pool::lbState> state;
    std::string label;  // listen + prefix
    metrics::SeriesId series;
};

struct cookieRoute {
    std::string cookie;  // trimmed, never empty
    std::string value;   // as configured; empty matches any value
    std::unique_ptr<pool::lbState> state;
    std::string label;  // "<listen> (cookie:<name>=<value>)"
    metrics::SeriesId series;
};

struct bodyRoute {
    std::vector<std::string> field;  // dotted path segments, none empty
    std::string value;               // as configured; empty matches any value
    std::unique_ptr<pool::lbState> state;
    std::string label;  // "<listen> (body:<field>=<value>)"
    metrics::SeriesId series;
};

// The outcome of prefix matching: the route (null when none) and the path to
// forward, a view into the matched path or "/".
struct routeMatch {
    const route* matched = nullptr;
    std::string_view forwardPath;
};

struct listenerState {
    std::string listen;
    // Where requests are counted: the listener's durations, and the requests
    // of the default pool (labelled by the address) and of none (no label).
    metrics::SeriesId listenerSeries;
    metrics::SeriesId defaultSeries;
    metrics::SeriesId unroutedSeries;
    // What the pools forward through: the transport of the configuration the
    // table was compiled from, kept with it when a reload leaves it in place.
    std::shared_ptr<http::RoundTripper> transport;
    pool::PoolPolicy policy;                   // for the default pool and every route
    std::unique_ptr<pool::lbState> defaultLB;  // null when the listener has no backends
    std::vector<route> routes;                 // longest prefix first
    std::vector<cookieRoute> cookieRoutes;     // configuration order
    std::vector<bodyRoute> bodyRoutes;         // configuration order
    // What new connections are accepted with; null for plain HTTP.
    std::shared_ptr<const http::TlsCredentials> tls;

    // The first cookie route whose cookie the request carries with a fitting value.
    const cookieRoute* matchCookie(const http::Request& r) const;
    // The first body route whose field the JSON body, received whole, holds
    // with a fitting value. Fails when the stored body cannot be read.
    Result<const bodyRoute*> matchBody(const http::RequestBody& body) const;
    // The route with the longest prefix that matches reqPath at a segment boundary.
    routeMatch match(std::string_view reqPath) const;
};

// The canonical prefix ("/api" for " api/ "), or empty for one that routes nothing.
std::string normalisePrefix(std::string_view prefix);

// The path after `prefix` when `path` equals it ("/") or continues it with
// "/"; nothing otherwise. Bytes are compared as given, nothing is unescaped.
std::optional<std::string_view> cutPrefix(std::string_view path, std::string_view prefix);

// Compiles lc; every pool is built anew with the cooldown, to forward
// through `transport`. Stops at the first problem with a message that names
// the listener: the pool policy is checked first, then each pool as it is
// built (with its backends' in-flight caps), then the certificate files are
// read and checked ("listener %s: tls: " and TlsCredentials' reason).
Result<std::shared_ptr<const listenerState>> buildListenerState(const config::ListenerConfig& lc,
                                                                std::chrono::nanoseconds cooldown,
                                                                std::shared_ptr<http::RoundTripper> transport);

}  // namespace junction::routing
