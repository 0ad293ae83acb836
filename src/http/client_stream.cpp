#include "http/client_stream.hpp"

#include <openssl/ssl.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/read_buffers.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// The most plaintext one TLS record carries.
constexpr std::size_t recordPayload = 16 * 1024;

}  // namespace

// Asio hands OpenSSL what it reads off the socket through a BIO pair, whole,
// and only once OpenSSL has taken all it had before; what OpenSSL has not
// yet returned sits in its record buffer or in the pair's.
bool tlsHoldsInput(TlsStream& tls) {
    SSL* ssl = tls.native_handle();
    return SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

asio::awaitable<IoResult> tlsReadSome(TlsStream& tls, asio::mutable_buffer buffer) {
    auto [ec, n] = co_await tls.async_read_some(buffer, noThrow);
    // Most clients close without a close_notify; the request they sent is whole all the same.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return IoResult{ec, n};
}

// The TLS layer turns every buffer of a gathered write into records (and a
// system call) of its own, so a head and a small body are gathered first,
// in a read buffer borrowed for the write.
asio::awaitable<IoResult> tlsWriteAll(TlsStream& tls, std::span<const asio::const_buffer> buffers) {
    std::size_t total = asio::buffer_size(buffers);
    auto pieces = std::ranges::count_if(buffers, [](const asio::const_buffer& b) { return b.size() > 0; });
    if (pieces <= 1 || total > recordPayload) co_return co_await asio::async_write(tls, buffers, noThrow);
    auto& lender = ReadBuffers::of(asio::query(tls.get_executor(), asio::execution::context));
    auto gathered = lender.take();
    char* end = gathered.get();
    for (const auto& buffer : buffers) end = std::copy_n(static_cast<const char*>(buffer.data()), buffer.size(), end);
    auto written = co_await asio::async_write(tls, asio::buffer(gathered.get(), total), noThrow);
    lender.give(std::move(gathered));
    co_return written;
}

asio::awaitable<IoResult> readSome(ClientStream stream, asio::mutable_buffer buffer) {
    if (stream.tls) co_return co_await tlsReadSome(*stream.tls, buffer);
    co_return co_await stream.socket->async_read_some(buffer, noThrow);
}

asio::awaitable<IoResult> writeAll(ClientStream stream, std::span<const asio::const_buffer> buffers) {
    if (stream.tls) co_return co_await tlsWriteAll(*stream.tls, buffers);
    co_return co_await writeAll(*stream.socket, buffers);
}

}  // namespace junction::http
