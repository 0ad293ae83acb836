/*
 * Layers TLS onto an outbound socket and inspects the result. startTls() moves the current layer
 * into a new TLS stream, and handshake() must then succeed before selectedProtocol() can name the
 * peer's choice. The free functions look at the TCP socket alone.
 */
#include "outbound/stream.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace junction::outbound {

// Works at most twice per stream: on a third call std::get throws, as no single TLS layer is left
// to wrap. The stream keeps ownership of the returned handle.
SSL* Stream::startTls(asio::ssl::context& context) {
    if (auto* tcp = std::get_if<TcpSocket>(&layer_)) {
        auto tls = std::make_unique<TlsSocket>(std::move(*tcp), context);
        SSL* handle = tls->native_handle();
        layer_ = std::move(tls);
        return handle;
    }
    // Only an https proxy's tunnel carries a second TLS layer.
    auto inner = std::make_unique<TlsInTlsSocket>(std::move(*std::get<std::unique_ptr<TlsSocket>>(layer_)), context);
    SSL* handle = inner->native_handle();
    layer_ = std::move(inner);
    return handle;
}

// Runs only the outermost layer's handshake, so a tunnel's first layer must finish its own before
// the second is added. Plain TCP yields success.
asio::awaitable<error_code> Stream::handshake() {
    error_code ec;
    if (auto* tls = std::get_if<std::unique_ptr<TlsSocket>>(&layer_))
        std::tie(ec) = co_await (*tls)->async_handshake(asio::ssl::stream_base::client, asTuple);
    else if (auto* inner = std::get_if<std::unique_ptr<TlsInTlsSocket>>(&layer_))
        std::tie(ec) = co_await (*inner)->async_handshake(asio::ssl::stream_base::client, asTuple);
    co_return ec;
}

std::string_view Stream::selectedProtocol() {
    SSL* ssl = nullptr;
    if (auto* tls = std::get_if<std::unique_ptr<TlsSocket>>(&layer_))
        ssl = (*tls)->native_handle();
    else if (auto* inner = std::get_if<std::unique_ptr<TlsInTlsSocket>>(&layer_))
        ssl = (*inner)->native_handle();
    if (!ssl) return {};
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    // The bytes belong to the SSL object, so the view must not outlive this layer.
    return {reinterpret_cast<const char*>(protocol), length};
}

bool looksAlive(TcpSocket& socket) {
    if (!socket.is_open()) return false;
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero means the peer closed, one means unasked bytes wait; only "nothing to read" counts as
    // alive.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string peerAddress(const TcpSocket& socket) {
    error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return {};
    auto address = endpoint.address();
    // Brackets keep the port apart from the address's colons, as in [::1]:443.
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace junction::outbound
