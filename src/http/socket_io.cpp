/*
 * Tries the plain socket call first and awaits the event loop only for what that leaves over.
 * writeAll() chains writeNow() and writeRest(), passing on the count of bytes already taken.
 * Errors come back as values, not exceptions.
 */
#include "http/socket_io.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace junction::http {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

std::size_t writeNow(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers, error_code& ec) {
    // `ec` is left untouched here, so callers pass it in cleared.
    if (!socket.non_blocking()) return 0;
    std::size_t written = socket.write_some(buffers, ec);
    if (ec == asio::error::would_block) {
        ec = {};
        written = 0;
    }
    return written;
}

asio::awaitable<IoResult> writeRest(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers,
                                    std::size_t skip) {
    std::vector<asio::const_buffer> rest;
    for (const auto& buffer : buffers) {
        // With buffers of 100 and 50 bytes and a skip of 120, the first is dropped, skip falls to
        // 20, and the last 30 bytes of the second are sent.
        if (skip >= buffer.size()) {
            skip -= buffer.size();
            continue;
        }
        rest.push_back(buffer + skip);
        skip = 0;
    }
    co_return co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<IoResult> writeAll(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> buffers) {
    error_code ec;
    std::size_t written = writeNow(socket, buffers, ec);
    if (ec || written == asio::buffer_size(buffers)) co_return IoResult{ec, written};
    auto [restError, more] = co_await writeRest(socket, buffers, written);
    // writeRest() counts only its own bytes, hence the sum.
    co_return IoResult{restError, written + more};
}

asio::awaitable<IoResult> readReady(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer) {
    if (socket.non_blocking()) {
        error_code ec;
        std::size_t n = socket.read_some(buffer, ec);
        // Other errors are final and go to the caller.
        if (ec != asio::error::would_block) co_return IoResult{ec, n};
    }
    co_return co_await socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
}

}  // namespace junction::http
