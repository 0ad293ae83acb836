#pragma once
// Opening a new outbound connection: directly, through an http(s) proxy
// (CONNECT tunnel for https targets and for connections that switch
// protocols), or through a SOCKS5 proxy; then TLS to an https target.
#include <memory>
#include <string>

#include "http/cancel.hpp"
#include "http/url.hpp"
#include "outbound/idle_connections.hpp"

namespace junction::outbound {

// Where one request goes and how.
struct Destination {
    std::string scheme;                // of the target: "http" or "https"
    std::string host;                  // target host name or address, without brackets
    std::string port;                  // target port, defaulted by the scheme
    std::string authority;             // host:port, IPv6 addresses in brackets
    const http::Url* proxy = nullptr;  // null: a direct connection
    bool upgrade = false;              // the connection is to switch protocols
    std::string connectionKey;         // connections under one key are interchangeable

    // Requests to an http target through an http(s) proxy carry an
    // absolute-form target and the proxy's credentials themselves. An
    // upgrade goes through a CONNECT tunnel instead: a proxy that forwards
    // the request itself may drop its Upgrade header.
    bool sendsThroughProxy() const {
        return proxy && scheme == "http" && !upgrade && proxy->scheme.starts_with("http");
    }
};

// The port a scheme implies when a URL names none.
std::string defaultPort(std::string_view scheme);

// The destination of a request to an http(s) `target`, directly or through `proxy`, that asks to
// switch protocols when `upgrade`; connection keys start with `keyPrefix`, which keeps transports apart.
Destination makeDestination(const http::Url& target, const http::Url* proxy, std::string_view keyPrefix, bool upgrade);

// "Basic <base64 of user:password>" from a URL's user information, or empty.
std::string basicAuthorization(const http::Url& url);

// What an https backend is offered by ALPN.
enum class Protocols {
    http2OrHttp1,
    http1Only,  // for a connection that will switch protocols, which HTTP/2 cannot carry
};

// A fresh connection for `destination`; TLS is verified against tlsContext.
asio::awaitable<Result<std::unique_ptr<BackendConnection>>> dial(const Destination& destination,
                                                                 std::shared_ptr<asio::ssl::context> tlsContext,
                                                                 http::ClientGone* clientGone, Protocols offered);

}  // namespace junction::outbound
