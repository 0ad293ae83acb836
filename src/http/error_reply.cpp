#include "http/response_writer.hpp"

#include <string>

namespace junction::http {

boost::asio::awaitable<void> errorReply(ResponseWriter& w, int status, std::string_view message) {
    auto& header = w.header();
    header.remove("Content-Length");
    header.set("Content-Type", "text/plain; charset=utf-8");
    header.set("X-Content-Type-Options", "nosniff");
    co_await w.writeHeader(status);
    std::string body(message);
    body += '\n';
    // A client that has gone cannot be told; nothing else to do about it.
    (void)co_await w.write(body);
}

}  // namespace junction::http
