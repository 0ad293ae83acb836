#include "http/client_stream.hpp"

#include "http/tls_stream.hpp"

namespace junction::http {

bool ClientStream::holdsInput() const { return tls && tls->holdsInput(); }

boost::asio::awaitable<IoResult> writeAll(ClientStream stream, std::span<const boost::asio::const_buffer> buffers) {
    if (stream.tls) return stream.tls->writeAll(buffers);
    return writeAll(*stream.socket, buffers);
}

}  // namespace junction::http
