#pragma once
// An incoming request as handlers see it. The server connection fills it; the
// body stays on the wire until a handler asks for it.
#include <string>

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
    unsigned version = 11;   // 10 or 11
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

}  // namespace junction::http
