#pragma once
// What a handler writes its response to. The server's implementation sends
// informational (1xx) status lines at once, buffers the head of the final
// response with the first body bytes into one write, frames the body by
// Content-Length when the handler set it and chunked (HTTP/1.1) or by closing
// (HTTP/1.0) otherwise, and answers an empty 200 when the handler wrote nothing.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/header_map.hpp"
#include "log/error.hpp"

namespace junction::http {

class TunnelEnd;

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // The header map of the response not yet sent; emptied again after a 1xx.
    virtual HeaderMap& header() = 0;
    // 1xx (but 101): sent at once with the current header map, which is then
    // emptied. Otherwise the final status; later calls are ignored.
    virtual boost::asio::awaitable<void> writeHeader(int code) = 0;
    // Writes body bytes (a 200 head first when no status was written).
    virtual boost::asio::awaitable<Result<void>> write(std::string_view bytes) = 0;
    // writeHeader() and write() done at once where nothing need be waited
    // for, without a coroutine: false, or none, when the caller is to
    // co_await those instead (nothing was done yet).
    virtual bool writeHeaderAtOnce(int /*code*/) { return false; }
    virtual std::optional<Result<void>> writeAtOnce(std::string_view /*bytes*/) { return std::nullopt; }
    // Sends everything buffered so far.
    virtual boost::asio::awaitable<Result<void>> flush() = 0;
    // write() and flush() in one, for bodies sent piece by piece as they come.
    virtual boost::asio::awaitable<Result<void>> writeAndFlush(std::string_view bytes) {
        if (auto written = co_await write(bytes); !written) co_return written;
        co_return co_await flush();
    }
    // A trailer value sent after the body (declared by a Trailer header).
    virtual void setTrailer(std::string_view name, std::string_view value) = 0;
    // Abandons the response: the connection is closed without sending more.
    virtual void abort() = 0;
    // Sends "101 Switching Protocols" with the header map and hands the
    // client's connection over: bytes the client sent after its request come
    // first (in `early`), and the connection closes when the handler returns.
    // Null when the connection cannot be taken over or the client has gone.
    virtual boost::asio::awaitable<std::unique_ptr<TunnelEnd>> switchProtocols() = 0;

    // The final status as it stands: the one chosen, 200 while none is (a
    // handler that writes nothing answers an empty 200), 0 when the
    // response was abandoned before a status was chosen.
    virtual int finalStatus() const = 0;
};

// The plain-text error reply: status, Content-Length removed, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the
// message followed by one line feed.
boost::asio::awaitable<void> errorReply(ResponseWriter& w, int status, std::string_view message);

// The whole reply, ready to write, to a request refused before any handler
// saw it: status line, the plain-text Content-Type and "Connection: close",
// and as body "<status> <reason><detail>". Nothing frames the body but the
// close that follows.
std::string refusalReply(int status, std::string_view reason, std::string_view detail);
// The same refusal through a writer, for a connection that frames its
// replies itself and serves on (a stream of an HTTP/2 connection).
boost::asio::awaitable<void> refuse(ResponseWriter& w, int status, std::string_view reason, std::string_view detail);

// 413 "request body too large"; the connection closes, as the rest of the
// body is never read.
boost::asio::awaitable<void> bodyTooLargeReply(ResponseWriter& w);

class RequestBody;
// The reply to a body that could not be received: bodyTooLargeReply() when
// it outgrew the limit, else 400 with `message`.
boost::asio::awaitable<void> bodyFailureReply(ResponseWriter& w, const RequestBody& body, std::string_view message);

}  // namespace junction::http
