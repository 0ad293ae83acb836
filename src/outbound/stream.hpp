#pragma once
// The byte stream of one outbound connection: plain TCP, TLS over TCP, or
// TLS inside the TLS of an https proxy. One concrete type per kind, chosen at
// dial time, so a read or write is a direct Asio call without type erasure.
// The TLS layers, five to nine times the size of a socket, are held apart: a
// plain connection, which may carry a stream for hours, holds its socket only.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/socket_io.hpp"

namespace junction::outbound {

namespace asio = boost::asio;
using boost::system::error_code;

using TcpSocket = asio::ip::tcp::socket;
using TlsSocket = asio::ssl::stream<TcpSocket>;
using TlsInTlsSocket = asio::ssl::stream<TlsSocket>;

inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Where the peeks of a worker's waits put what they see: bytes nobody reads,
// so that every wait of the thread shares it.
inline thread_local char peekScratch[1024];

class Stream {
    // Declared first, as the members below deduce their types from them.
    std::variant<TcpSocket, std::unique_ptr<TlsSocket>, std::unique_ptr<TlsInTlsSocket>> layer_;
    // Calls `use` with the stream of the current layer.
    template <class Use>
    decltype(auto) visitLayer(Use&& use) {
        return std::visit([&](auto& layer) -> decltype(auto) { return use(streamOf(layer)); }, layer_);
    }
    static TcpSocket& streamOf(TcpSocket& s) { return s; }
    template <class Tls>
    static Tls& streamOf(std::unique_ptr<Tls>& s) {
        return *s;
    }

public:
    explicit Stream(TcpSocket socket) : layer_(std::in_place_type<TcpSocket>, std::move(socket)) {}

    asio::awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer buffer) {
        return visitLayer([&](auto& s) { return s.async_read_some(buffer, asTuple); });
    }

    // Plain TCP reads at once what the socket was reported to hold; TLS
    // reads as readSome does, since its layer decides what a read needs.
    asio::awaitable<std::tuple<error_code, std::size_t>> readReady(asio::mutable_buffer buffer) {
        if (auto* tcp = std::get_if<TcpSocket>(&layer_)) return http::readReady(*tcp, buffer);
        return readSome(buffer);
    }

    // The write of a request, whose answer is read next: completing through
    // the event loop lets the worker's other work run first, which gives the
    // backend time to answer; a read tried at once would find nothing and
    // cost a system call.
    asio::awaitable<std::tuple<error_code, std::size_t>> writeAll(std::span<const asio::const_buffer> buffers) {
        return visitLayer([&](auto& s) { return asio::async_write(s, buffers, asTuple); });
    }

    // The write of a tunnel, which waits for input next: plain TCP writes at
    // once what the socket takes, without a trip through the event loop.
    asio::awaitable<std::tuple<error_code, std::size_t>> writeAllNow(std::span<const asio::const_buffer> buffers) {
        if (auto* tcp = std::get_if<TcpSocket>(&layer_)) return http::writeAll(*tcp, buffers);
        return writeAll(buffers);
    }

    TcpSocket& socket() {
        return visitLayer([](auto& s) -> TcpSocket& { return tcpOf(s); });
    }

    // Whether readNow() may be used: a plain TCP socket in non-blocking
    // mode. TLS reads through its layer, which decides what a read needs.
    bool readsAtOnce() {
        auto* tcp = std::get_if<TcpSocket>(&layer_);
        return tcp && tcp->non_blocking();
    }
    // Reads what the socket holds at once; would_block when it holds nothing.
    std::size_t readNow(asio::mutable_buffer buffer, error_code& ec) {
        return std::get<TcpSocket>(layer_).read_some(buffer, ec);
    }

    // Waits until the socket has input (or an end of input) for a plain TCP
    // stream; returns at once for TLS, whose layer may hold decrypted bytes.
    // The wait is a peek rather than Asio's wait: that one re-arms the socket
    // (epoll_ctl) each time, which for a writable socket also wakes the loop
    // once more for nothing; a peek waits on the readiness registered
    // already. Boost 1.81 still tries the socket as each peek starts (it
    // takes only an end of input as a sign of a drained socket), so a wait
    // costs that try, the peek on readiness and then the read itself.
    // Handed out as it is, without a frame of this call around it.
    asio::awaitable<std::tuple<error_code, std::size_t>> waitReadable() {
        if (auto* tcp = std::get_if<TcpSocket>(&layer_))
            return tcp->async_receive(asio::buffer(peekScratch), TcpSocket::message_peek, asTuple);
        return readyAtOnce();
    }

    // Ends what is sent: the peer reads to its end and may go on sending.
    // Under TLS the end arrives without a close_notify, which peers read as
    // an end of input like any other.
    void shutdownSend() {
        error_code ignored;
        socket().shutdown(TcpSocket::shutdown_send, ignored);
    }

    // Aborts every pending operation; later ones fail at once.
    void close() {
        error_code ignored;
        socket().close(ignored);
    }

    bool isTls() const { return !std::holds_alternative<TcpSocket>(layer_); }

    // Wraps the current stream in a TLS client layer (not yet handshaken).
    // Returns the native handle for per-connection settings such as SNI.
    SSL* startTls(asio::ssl::context& context);

    // Runs the TLS handshake started by startTls.
    asio::awaitable<error_code> handshake();

    // The protocol the TLS peer selected by ALPN ("h2", "http/1.1"), or
    // empty when it selected none or the stream is plain TCP.
    std::string_view selectedProtocol();

private:
    static asio::awaitable<std::tuple<error_code, std::size_t>> readyAtOnce() { co_return std::tuple{error_code{}, 0}; }
    static TcpSocket& tcpOf(TcpSocket& s) { return s; }
    static TcpSocket& tcpOf(TlsSocket& s) { return s.next_layer(); }
    static TcpSocket& tcpOf(TlsInTlsSocket& s) { return s.next_layer().next_layer(); }
};

// The peer closed the stream: a clean EOF, or a TLS peer that closed
// without a close_notify (common, and as final as an EOF).
inline bool isEndOfStream(error_code ec) { return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated; }

// True when an idle connection still looks usable: the peer has neither
// closed it nor sent anything unasked. One non-blocking peek, no waiting.
bool looksAlive(TcpSocket& socket);

// "ip:port" of the peer, or empty when the socket is not connected.
std::string peerAddress(const TcpSocket& socket);

}  // namespace junction::outbound
