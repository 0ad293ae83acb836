#pragma once
// The byte stream of a client connection, as its request reader, response
// writer and tunnel see it: the TCP socket, and over it the TLS layer of a
// connection accepted on a TLS listener. Plain connections are read and
// written on their socket as before, with no call in between; a TLS
// connection takes the functions below, whose file alone includes the TLS
// headers.
#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/socket_io.hpp"

namespace boost::asio::ssl {
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace junction::http {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Input the TLS layer has taken off the socket and not handed out yet:
// decrypted bytes, or records not yet decrypted. A wait for the socket to
// become readable would not see it.
bool tlsHoldsInput(TlsStream& tls);
// Reads what is there, waiting for it; an end of input, with or without the
// client's close_notify, is error::eof.
boost::asio::awaitable<IoResult> tlsReadSome(TlsStream& tls, boost::asio::mutable_buffer buffer);
// Writes all of `buffers`, small ones gathered into one record.
boost::asio::awaitable<IoResult> tlsWriteAll(TlsStream& tls, std::span<const boost::asio::const_buffer> buffers);

struct ClientStream {
    boost::asio::ip::tcp::socket* socket = nullptr;  // under the TLS layer, when there is one
    TlsStream* tls = nullptr;                        // null for plain HTTP

    bool holdsInput() const { return tls && tlsHoldsInput(*tls); }
};

// Reads what is there, waiting for it.
boost::asio::awaitable<IoResult> readSome(ClientStream stream, boost::asio::mutable_buffer buffer);
// Writes all of `buffers`, for the writes off the path of every response
// (informational heads, refusals, tunnels).
boost::asio::awaitable<IoResult> writeAll(ClientStream stream, std::span<const boost::asio::const_buffer> buffers);

}  // namespace junction::http
