#pragma once
// An incoming request as handlers see it. The server connection fills it; the
// body stays on the wire until a handler asks for it.
#include <optional>
#include <string>
#include <string_view>

#include "http/cancel.hpp"
#include "http/header_map.hpp"
#include "http/request_body.hpp"

namespace junction::http {

struct Request {
    std::string method;
    std::string target;      // request target as received
    std::string path;        // decoded path
    std::string rawPath;     // escaped path when it differs from escapePath(path), else empty
    std::string rawQuery;    // without the '?'
    unsigned version = 11;   // 10, 11, or 20 for a stream of an HTTP/2 connection
    HeaderMap headers;       // Host included
    std::string host;        // the Host header (or the target's authority)
    std::string remoteAddr;  // "ip:port" of the client

    // The body, received from the client as it is asked for. Every request
    // has one (empty when the request carries no content).
    RequestBody body;

    // What forwarding did with the request, for the access log.
    struct Forwarding {
        std::string route;    // the label of the route that took it; empty when none did
        std::string backend;  // host:port of the backend tried last; empty when none was
        unsigned attempts = 0;
    };
    Forwarding forwarding;

    ClientGone* clientGone = nullptr;  // null outside a server connection
    bool clientLeft() const { return clientGone != nullptr && clientGone->fired(); }

    // Empties every field for the next request on a connection; the strings
    // keep their memory, the body only a small one's.
    void reset();
};

// A request the server answers itself, refusing it, before any handler sees
// it: the status, its reason phrase and what is wrong, if anything.
struct Refusal {
    int status;
    std::string_view reason;
    std::string_view detail;
};

// Parses the request's target (parseTarget) and tells what keeps the request
// from its handler: a malformed target (but "*"), a faulty Host field (RFC
// 9112 §3.2: an HTTP/1.1 request needs exactly one, with a valid value; with
// two, a proxy that picks one lets a cache or backend see the other), or an
// expectation other than 100-continue.
std::optional<Refusal> refusalOf(Request& request);

}  // namespace junction::http
