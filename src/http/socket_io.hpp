#pragma once
// Reading and writing a non-blocking TCP socket at once when it can, so that
// the usual small request or response costs one system call and no trip
// through the event loop; the event loop is waited on only for the rest.
// A socket left blocking would make the worker wait inside such a call, so
// it is only ever read and written through the event loop.
#include <cstddef>
#include <span>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace junction::http {

using IoResult = std::tuple<boost::system::error_code, std::size_t>;

// Writes what the socket takes at once; returns the bytes written. A full
// socket buffer is no error.
std::size_t writeNow(boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers,
                     boost::system::error_code& ec);

// Writes `buffers` less their first `skip` bytes, waiting for room.
boost::asio::awaitable<IoResult> writeRest(boost::asio::ip::tcp::socket& socket,
                                           std::span<const boost::asio::const_buffer> buffers, std::size_t skip);

// Writes all of `buffers`: at once when the socket takes them, else the
// rest as room comes.
boost::asio::awaitable<IoResult> writeAll(boost::asio::ip::tcp::socket& socket,
                                          std::span<const boost::asio::const_buffer> buffers);

// Reads input known to be there (the socket was reported readable) at once;
// waits only when the report was stale. An end of input is error::eof.
boost::asio::awaitable<IoResult> readReady(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer);

}  // namespace junction::http
