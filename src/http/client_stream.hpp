#pragma once
// The byte stream of a client connection, as its request reader, response
// writer and tunnel see it: the TCP socket, and over it the TLS layer of a
// connection accepted on a TLS listener. Plain connections are read and
// written on their socket as before, with no call in between; a TLS
// connection goes through its TlsStream (http/tls_stream.hpp).
#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/socket_io.hpp"

namespace junction::http {

class TlsStream;

struct ClientStream {
    boost::asio::ip::tcp::socket* socket = nullptr;  // under the TLS layer, when there is one
    TlsStream* tls = nullptr;                        // null for plain HTTP

    // Input the TLS layer holds already, which a wait for the socket to
    // become readable would not see.
    bool holdsInput() const;
};

// Reads what is there, waiting for it.
boost::asio::awaitable<IoResult> readSome(ClientStream stream, boost::asio::mutable_buffer buffer);
// Writes all of `buffers`, for the writes off the path of every response
// (informational heads, refusals, tunnels).
boost::asio::awaitable<IoResult> writeAll(ClientStream stream, std::span<const boost::asio::const_buffer> buffers);

}  // namespace junction::http
