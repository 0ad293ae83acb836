#include "http/tls_connection.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client_connection.hpp"
#include "http/parking.hpp"
#include "http/tls_credentials.hpp"
#include "http/tls_stream.hpp"
#include "http/worker.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// ---- What a TLS connection speaks ------------------------------------------
// The protocols offered by ALPN, most preferred first, and the dispatch that
// serves each once the handshake is done: a protocol is added to both.

// ALPN's wire form: each name after its length.
constexpr std::string_view offeredProtocols = "\x02h2\x08http/1.1";

// Our first choice among the client's offers. A client that offers none of
// ours is refused with no_application_protocol (RFC 7301); one that offers
// nothing at all gets HTTP/1.1.
int selectApplicationProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                              unsigned int inLength, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, reinterpret_cast<const unsigned char*>(offeredProtocols.data()),
                              static_cast<unsigned int>(offeredProtocols.size()), in,
                              inLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// Serves a connection whose handshake is done in the protocol chosen for it
// (none chosen means HTTP/1.1).
void serveNegotiatedProtocol(Worker& worker, TlsStream stream, std::shared_ptr<const Handler> handler) {
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &name, &length);
    if (std::string_view(reinterpret_cast<const char*>(name), length) == "h2")
        return serveHttp2(worker, std::move(stream), std::move(handler));
    serveHttp1(worker, std::move(stream), std::move(handler));
}

// ----------------------------------------------------------------------------

// From the connect to the end of the handshake, as for a TLS backend. A
// client gets no other bound: once its handshake is done it may take as
// long as it likes, as on a plain listener.
constexpr auto handshakeLimit = std::chrono::seconds(10);

// Every TLS connection opens with a handshake record; anything else is taken
// for plain HTTP.
constexpr unsigned char handshakeRecord = 0x16;

// Answers every request of a plain HTTP client on a TLS port.
const std::shared_ptr<const Handler>& plainHttpRefusal() {
    static const auto refuse =
        std::make_shared<const Handler>([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
            w.header().set("Connection", "close");
            co_await errorReply(w, 400, "client sent an HTTP request to an HTTPS server");
        });
    return refuse;
}

enum class Opening { tls, plainHttp, failed };

// Waits for the client's first byte and, when it opens a TLS handshake,
// completes the handshake. The byte has usually come by the time the
// connection reaches its worker, so it is looked for before any wait (a
// wait costs a system call of its own). A socket reported readable may
// still have nothing to read (the report is a hint): then it is waited for
// again.
asio::awaitable<Opening> open(TlsStream& stream) {
    auto& socket = stream.next_layer();
    unsigned char first = 0;
    for (;;) {
        auto peeked = ::recv(socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 1) break;
        if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return Opening::failed;
        if (auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, noThrow); ec) co_return Opening::failed;
    }
    if (first != handshakeRecord) co_return Opening::plainHttp;
    auto [ec, n] = co_await stream.handshake();
    co_return ec ? Opening::failed : Opening::tls;
}

asio::awaitable<void> handshake(Worker& worker, TlsStream stream, std::shared_ptr<const Handler> handler) {
    Opening opening = Opening::failed;
    {
        // Listed as a connection that is receiving a head, so that a stop or
        // a shortage of descriptors may close it.
        ParkingSpot spot(worker, stream.next_layer());
        spot.phase = ParkingSpot::Phase::readingHead;
        asio::steady_timer limit(worker.context, handshakeLimit);
        using namespace asio::experimental::awaitable_operators;
        auto outcome = co_await (open(stream) || limit.async_wait(noThrow));
        if (auto* opened = std::get_if<0>(&outcome)) opening = *opened;
    }
    switch (opening) {
    case Opening::tls: serveNegotiatedProtocol(worker, std::move(stream), std::move(handler)); break;
    case Opening::plainHttp: serveHttp1(worker, std::move(stream.next_layer()), plainHttpRefusal()); break;
    case Opening::failed: break;
    }
}

}  // namespace

void offerApplicationProtocols(SSL_CTX* context) {
    SSL_CTX_set_alpn_select_cb(context, selectApplicationProtocol, nullptr);
}

void acceptTls(Worker& worker, tcp::socket socket, std::shared_ptr<const TlsCredentials> tls,
               std::shared_ptr<const Handler> handler) {
    TlsStream stream(std::move(socket), tls->nativeHandle());
    runConnectionTask(worker, handshake(worker, std::move(stream), std::move(handler)));
}

}  // namespace junction::http
