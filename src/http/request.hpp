#pragma once
// An incoming request as handlers see it. The server connection fills it; the
// body stays on the wire until a handler asks for it with readBody().
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/cancel.hpp"
#include "http/header_map.hpp"
#include "log/error.hpp"

namespace junction::http {

// Where the body of a request comes from: the client connection, streamed.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Appends the rest of the body to `out`. Errors when the client breaks off.
    virtual boost::asio::awaitable<Result<void>> readAll(std::string& out) = 0;
    // True when nothing of the body is left to read.
    virtual bool finished() const { return false; }
};

struct Request {
    std::string method;
    std::string target;   // request target as received
    std::string path;     // decoded path
    std::string rawPath;  // escaped path when it differs from escapePath(path), else empty
    std::string rawQuery; // without the '?'
    unsigned version = 11;  // 10 or 11
    HeaderMap headers;      // Host included
    std::string host;       // the Host header (or the target's authority)
    std::string remoteAddr; // "ip:port" of the client

    // The body: read from `bodySource` on first use, then kept in `body`.
    // Every request has one (empty when the request carries no content).
    BodySource* bodySource = nullptr;
    std::string body;
    bool bodyBuffered = false;
    std::int64_t contentLength = 0;  // -1 when unknown (chunked)

    ClientGone* clientGone = nullptr;  // null outside a server connection
    bool clientLeft() const { return clientGone != nullptr && clientGone->fired(); }

    // Empties every field for the next request on a connection; the strings
    // keep their memory, but for a large body's.
    void reset();

    // Reads the whole body into `body` once; later calls return at once.
    // On success `contentLength` is the number of bytes read.
    boost::asio::awaitable<Result<void>> readBody();
    // The same without waiting, when nothing of the body is left on the
    // wire (a request without content); false when readBody() must read.
    bool readBodyNow();
};

}  // namespace junction::http
