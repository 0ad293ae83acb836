/*
 * Routes a client connection's reads and writes through its TLS layer when it has one, otherwise
 * straight to the TCP socket.
 */
#include "http/client_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/tls_stream.hpp"

namespace junction::http {

bool ClientStream::holdsInput() const { return tls && tls->holdsInput(); }

// On a plain socket, as_tuple returns a failure in the result instead of throwing it.
boost::asio::awaitable<IoResult> readSome(ClientStream stream, boost::asio::mutable_buffer buffer) {
    if (stream.tls) co_return co_await stream.tls->readSome(buffer);
    co_return co_await stream.socket->async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Not a coroutine, so it adds no frame of its own; what `buffers` points to must outlive the
// await.
boost::asio::awaitable<IoResult> writeAll(ClientStream stream, std::span<const boost::asio::const_buffer> buffers) {
    if (stream.tls) return stream.tls->writeAll(buffers);
    return writeAll(*stream.socket, buffers);
}

}  // namespace junction::http
