/*
 * Builds the plain-text replies for refused or failed requests, either through a ResponseWriter
 * or, in refusalReply, as one complete HTTP/1.1 string needing no writer. The refusal functions
 * share a text of status, reason and detail, while errorReply sends only the caller's message and
 * a newline. Body failures end up in errorReply with 413 or 400.
 */
#include "http/response_writer.hpp"

#include <string>

#include <fmt/format.h>

#include "http/request_body.hpp"

namespace junction::http {
namespace {

// Every error reply the server writes itself is plain text.
constexpr std::string_view plainText = "text/plain; charset=utf-8";

// No separator is added before `detail`, so it brings its own: 400, "Bad Request" and ": no host"
// give "400 Bad Request: no host".
std::string refusalText(int status, std::string_view reason, std::string_view detail) {
    return fmt::format("{} {}{}", status, reason, detail);
}

}  // namespace

boost::asio::awaitable<void> errorReply(ResponseWriter& w, int status, std::string_view message) {
    auto& header = w.header();
    // A length already set for the intended body would not match this message.
    header.remove("Content-Length");
    header.set("Content-Type", plainText);
    header.set("X-Content-Type-Options", "nosniff");
    co_await w.writeHeader(status);
    std::string body(message);
    body += '\n';
    // A client that has gone cannot be told; nothing else to do about it.
    (void)co_await w.write(body);
}

std::string refusalReply(int status, std::string_view reason, std::string_view detail) {
    // No Content-Length is sent; closing the connection marks the body's end.
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n\r\n{}", status, reason, plainText,
                       refusalText(status, reason, detail));
}

boost::asio::awaitable<void> refuse(ResponseWriter& w, int status, std::string_view reason, std::string_view detail) {
    w.header().set("Content-Type", plainText);
    co_await w.writeHeader(status);
    (void)co_await w.write(refusalText(status, reason, detail));
}

boost::asio::awaitable<void> bodyTooLargeReply(ResponseWriter& w) {
    w.header().set("Connection", "close");
    co_await errorReply(w, 413, "request body too large");
}

boost::asio::awaitable<void> bodyFailureReply(ResponseWriter& w, const RequestBody& body, std::string_view message) {
    if (body.tooLarge()) co_return co_await bodyTooLargeReply(w);
    co_await errorReply(w, 400, message);
}

}  // namespace junction::http
