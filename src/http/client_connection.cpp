#include "http/client_connection.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/access_log.hpp"
#include "http/http2_server.hpp"
#include "http/parking.hpp"
#include "http/request_reader.hpp"
#include "http/server_response.hpp"
#include "http/socket_io.hpp"
#include "http/tls_connection.hpp"
#include "http/tls_stream.hpp"
#include "http/tunnel_end.hpp"
#include "http/url.hpp"
#include "http/worker.hpp"
#include "log/logger.hpp"
#include "metrics/counters.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// What is read of a body the handler left unread before the connection is
// given up instead; the same bound applies to input ignored before a close.
constexpr std::size_t maxDiscardBytes = 256 * 1024;

std::string formatAddress(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

tcp::socket& tcpOf(tcp::socket& socket) { return socket; }
tcp::socket& tcpOf(TlsStream& tls) { return tls.next_layer(); }
TlsStream* tlsOf(tcp::socket&) { return nullptr; }
TlsStream* tlsOf(TlsStream& tls) { return &tls; }

// The client's side of a tunnel: the connection's stream, no longer read
// as HTTP.
class ClientTunnelEnd final : public TunnelEnd {
public:
    explicit ClientTunnelEnd(ClientStream stream) : stream_(stream) {}

    asio::awaitable<void> waitReadable() override {
        if (!stream_.holdsInput()) co_await stream_.socket->async_wait(tcp::socket::wait_read, noThrow);
    }
    asio::awaitable<Result<std::size_t>> readSome(std::span<char> into) override {
        auto buffer = asio::buffer(into.data(), into.size());
        auto [ec, n] =
            stream_.tls ? co_await stream_.tls->readSome(buffer) : co_await readReady(*stream_.socket, buffer);
        if (ec == asio::error::eof) co_return 0;
        if (ec) co_return std::unexpected(Error::system("read from client", ec));
        co_return n;
    }
    asio::awaitable<Result<void>> writeAll(std::string_view bytes) override {
        std::array buffers{asio::buffer(bytes)};
        auto [ec, n] = co_await http::writeAll(stream_, buffers);
        if (ec) co_return std::unexpected(Error::system("write to client", ec));
        co_return ok();
    }
    // Under TLS the end goes without a close_notify, which clients read as
    // an end of input like any other.
    void shutdownSend() override {
        error_code ignored;
        stream_.socket->shutdown(tcp::socket::shutdown_send, ignored);
    }
    void close() override {
        error_code ignored;
        stream_.socket->close(ignored);
    }

private:
    ClientStream stream_;
};

// Sessions that have finished with a connection, each waiting to serve the
// next parked connection that input arrives on, so that serving one starts
// no new coroutine. A session that finds no room here ends; those waiting
// go when the worker falls quiet. They hold no connection while they wait.
// One set per kind of connection (plain or TLS).
template <class Connection>
class IdleSessions final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit IdleSessions(asio::execution_context& context) : service(context) {}
    static IdleSessions& of(asio::execution_context& context) { return asio::use_service<IdleSessions>(context); }

    bool hasRoom() const { return waiting_.size() < maxWaiting; }
    // Waits for the next connection to serve.
    asio::awaitable<std::unique_ptr<Connection>> next() {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::unique_ptr<Connection>)>(
            [this](Waiting session) { waiting_.push_back(std::move(session)); }, asio::use_awaitable);
    }
    // Has the session that waited last serve `connection` at once; false
    // (the connection left untouched) when none waits.
    bool resume(std::unique_ptr<Connection>& connection) {
        if (waiting_.empty()) return false;
        auto session = std::move(waiting_.back());
        waiting_.pop_back();
        session(std::move(connection));
        return true;
    }
    void release() { waiting_.clear(); }

private:
    // Each holds the frames of a session and of its wait.
    static constexpr std::size_t maxWaiting = 256;
    using Waiting =
        typename asio::async_result<asio::use_awaitable_t<>, void(std::unique_ptr<Connection>)>::handler_type;

    void shutdown() override { release(); }

    std::vector<Waiting> waiting_;
};

// An accepted client connection, served by one coroutine in the shape of a
// plain loop: read a request, hand it to the handler, finish the answer,
// and again while the client keeps the connection and input keeps coming.
// When the client falls silent the connection is parked; buffers and parser
// are borrowed from the worker only while a request is in flight. To the
// request's handler it is where the body comes from and what a protocol
// switch takes over. `Stream` is the TCP socket, or TLS over it.
template <class Stream>
class ClientConnection final : public BodySource, public SwitchableConnection {
public:
    ClientConnection(Worker& worker, Stream stream, std::shared_ptr<const Handler> handler)
        : worker_(worker),
          stream_(std::move(stream)),
          io_{&tcpOf(stream_), tlsOf(stream_)},
          spot_(worker, *io_.socket),
          sessions_(IdleSessions<ClientConnection>::of(worker.context)),
          handler_(std::move(handler)),
          reader_(worker_, io_) {
        error_code ec;
        auto peer = io_.socket->remote_endpoint(ec);
        if (!ec) remoteAddr_ = formatAddress(peer);
        metrics::local().connectionsOpen.add(1);
    }
    ~ClientConnection() override { metrics::local().connectionsOpen.add(-1); }

    // Parks a new connection until its first request arrives.
    static void accept(Worker& worker, Stream stream, std::shared_ptr<const Handler> handler) {
        auto connection = std::make_unique<ClientConnection>(worker, std::move(stream), std::move(handler));
        connection->watch_.start(connection->io_, nullptr);
        park(std::move(connection));
    }

    // Serves a connection that agreed on HTTP/2 before its first byte.
    static void acceptHttp2(Worker& worker, Stream stream, std::shared_ptr<const Handler> handler) {
        auto connection = std::make_unique<ClientConnection>(worker, std::move(stream), std::move(handler));
        runConnectionTask(worker, [](std::unique_ptr<ClientConnection> self) -> asio::awaitable<void> {
            co_await self->serveHttp2();
        }(std::move(connection)));
    }

    asio::awaitable<Result<std::string_view>> receive(BodyStore& store) override;
    bool finished() const override { return body_ == Body::received; }
    std::unique_ptr<TunnelEnd> handOver() override;

private:
    static asio::awaitable<void> session(std::unique_ptr<ClientConnection> self);
    static void park(std::unique_ptr<ClientConnection> self);
    static void serveAgain(std::unique_ptr<ClientConnection> self);
    asio::awaitable<bool> serve();
    asio::awaitable<bool> discardRest();
    asio::awaitable<void> reject(int status, std::string_view reason, std::string_view detail = {});
    asio::awaitable<void> closeGracefully();
    asio::awaitable<void> serveHttp2();

    Worker& worker_;
    Stream stream_;
    ClientStream io_;  // stream_ as the reader and the response see it
    ParkingSpot spot_;
    IdleSessions<ClientConnection>& sessions_;
    InputWatch watch_;
    std::shared_ptr<const Handler> handler_;
    RequestReader reader_;
    std::string remoteAddr_;

    bool firstRequest_ = true;

    // The body of the request in flight. `failed`: it broke off, was
    // malformed or too large, so the input is lost.
    enum class Body { awaitingContinue, receiving, received, failed };
    Body body_ = Body::received;
};

// Serves a connection from the moment input has arrived on it until the
// client falls silent (the connection is then parked), leaves, or the
// connection must close; then waits among the worker's idle sessions to
// serve the next connection input arrives on.
template <class Stream>
asio::awaitable<void> ClientConnection<Stream>::session(std::unique_ptr<ClientConnection> self) {
    IdleSessions<ClientConnection>& idle = self->sessions_;
    do {
        // `self` is let go once the connection is parked or done with.
        while (self) {
            ClientConnection& c = *self;
            c.spot_.phase = ParkingSpot::Phase::readingHead;
            if (!c.reader_.buffered() && !co_await c.reader_.readFirstBytes()) {
                self.reset();
                break;
            }
            // A client with prior knowledge of HTTP/2 opens with its preface.
            if (std::exchange(c.firstRequest_, false) && c.reader_.mayBeHttp2Preface() &&
                co_await c.reader_.readsHttp2Preface()) {
                co_await c.serveHttp2();
                self.reset();
                break;
            }
            auto head = co_await c.reader_.readHead();
            c.spot_.phase = ParkingSpot::Phase::serving;
            if (head == RequestReader::Head::clientLeft) {
                self.reset();
                break;
            }

            bool keepAlive = false;
            if (head == RequestReader::Head::request)
                keepAlive = co_await c.serve();
            else if (head == RequestReader::Head::tooLarge)
                co_await c.reject(431, "Request Header Fields Too Large");
            else
                co_await c.reject(400, "Bad Request");
            if (!keepAlive || c.worker_.draining) {
                co_await c.closeGracefully();
                self.reset();
                break;
            }

            // A pipelined request is read at once; else the connection is idle.
            if (!c.reader_.buffered()) {
                c.watch_.start(c.io_, nullptr);  // unless the request's watch still runs
                if (c.watch_.pending())
                    park(std::move(self));
                else if (c.watch_.end() == InputWatch::Readiness::ended)
                    self.reset();
            }
        }
        if (!idle.hasRoom()) co_return;
    } while ((self = co_await idle.next()));
}

// Hands an idle connection, without its buffer, over to its pending watch.
template <class Stream>
void ClientConnection<Stream>::park(std::unique_ptr<ClientConnection> self) {
    ClientConnection& c = *self;
    c.reader_.release();
    c.spot_.park();
    c.watch_.park([self = std::move(self)]() mutable { serveAgain(std::move(self)); });
}

// Input has arrived on a parked connection: an idle session serves it, or a new one.
template <class Stream>
void ClientConnection<Stream>::serveAgain(std::unique_ptr<ClientConnection> self) {
    self->spot_.phase = ParkingSpot::Phase::serving;
    if (self->sessions_.resume(self)) return;
    auto& worker = self->worker_;
    runConnectionTask(worker, session(std::move(self)));
}

// Hands one request to the handler and finishes its answer. True when the
// connection may serve another request.
template <class Stream>
asio::awaitable<bool> ClientConnection<Stream>::serve() {
    metrics::RequestInFlight inFlight;
    worker_.memoryReturn.requestBegins();
    // Timed only for the access log's record.
    const bool logged = log::accessLogOpen();
    const auto started = logged ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    auto& request = reader_.request();
    auto& response = reader_.response();
    ClientGone clientGone;
    request.remoteAddr = remoteAddr_;
    request.clientGone = &clientGone;
    body_ = reader_.bodyDone() ? Body::received : Body::receiving;
    request.body.attach(this, reader_.declaredLength());

    if (auto refusal = refusalOf(request)) {
        co_await reject(refusal->status, refusal->reason, refusal->detail);
        co_return false;
    }
    // Any expectation left is 100-continue.
    if (body_ == Body::receiving && request.headers.has("Expect")) body_ = Body::awaitingContinue;

    // Once the process is stopping, every response that starts says the connection closes.
    response.begin(io_, *this, request, reader_.keepAlive(), worker_.draining);
    if (reader_.declaredLength() > static_cast<std::int64_t>(worker_.maxBodySize)) {
        // Refused before a byte of it is read.
        co_await bodyTooLargeReply(response);
        body_ = Body::failed;
    } else if (request.target == "*") {
        if (request.method == "OPTIONS") {
            response.header().set("Content-Length", "0");
            co_await response.writeHeader(200);
        } else {
            response.header().set("Connection", "close");
            co_await response.writeHeader(400);
        }
    } else {
        if (body_ == Body::received) {
            reader_.releaseBuffer();
            if (!reader_.buffered()) watch_.start(io_, &clientGone);
        }
        try {
            co_await (*handler_)(response, request);
        } catch (const std::exception& e) {
            log::printf("http: panic serving {}: {}", remoteAddr_, e.what());
            response.abort();
        }
        watch_.handlerDone();
        if (clientGone.fired()) reader_.markInputEnded();  // the watch saw the end of input or an error
    }

    // Whatever body the handler left unread stands before the next request:
    // a small rest is read and dropped, a large one costs the connection.
    bool keepInput = body_ == Body::received;
    bool smallRest = reader_.chunked() || reader_.bodyBytesRemaining() <= maxDiscardBytes;
    if (body_ == Body::receiving && !response.aborted() && smallRest) keepInput = co_await discardRest();
    if (!response.finishNow(!keepInput || reader_.inputEnded())) co_await response.sendRest();
    bool keepAlive = response.keepsConnection();
    if (logged)
        logAccess({request, response.finalStatus(), reader_.requestBytes(), response.bytesSent(),
                   std::chrono::steady_clock::now() - started});
    co_return keepAlive;
}

// Reads and drops the rest of a small body; false when it broke off. Apart
// from serve(), whose frame an answer that streams holds for hours.
template <class Stream>
asio::awaitable<bool> ClientConnection<Stream>::discardRest() {
    auto discarded = co_await reader_.discardBody(reader_.bodyBytes() + maxDiscardBytes);
    co_return discarded.has_value();
}

template <class Stream>
asio::awaitable<Result<std::string_view>> ClientConnection<Stream>::receive(BodyStore& store) {
    if (body_ == Body::received) co_return std::string_view{};
    if (body_ == Body::awaitingContinue) {
        body_ = Body::receiving;
        if (!reader_.response().headSent()) {
            static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
            std::array buffers{asio::buffer(continueLine)};
            auto [ec, n] = co_await writeAll(io_, buffers);
            metrics::local().sentBytes.add(n);
            if (ec) co_return std::unexpected(Error::system("write 100 Continue", ec));
        }
    }
    auto piece = co_await reader_.readBodyPiece(&store, worker_.maxBodySize);
    if (!piece) {
        body_ = Body::failed;
        co_return piece;
    }
    if (reader_.bodyDone()) {
        body_ = Body::received;
        // The last piece lies in the buffer that goes back to the worker: it
        // is read from the store instead.
        reader_.releaseBuffer();
        if (reader_.buffered()) co_return piece;
        // From now on the watch tells of a client that leaves while the handler runs.
        watch_.start(io_, reader_.request().clientGone);
        co_return std::string_view{};
    }
    co_return piece;
}

template <class Stream>
std::unique_ptr<TunnelEnd> ClientConnection<Stream>::handOver() {
    // Nobody is to be told of a departure any more: the tunnel sees it.
    watch_.handlerDone();
    watch_.cancel(*io_.socket);
    auto client = std::make_unique<ClientTunnelEnd>(io_);
    client->early = reader_.takeBuffered();
    return client;
}

// Hands the connection, with the preface and whatever followed it, to an
// HTTP/2 session for the rest of its life.
template <class Stream>
asio::awaitable<void> ClientConnection<Stream>::serveHttp2() {
    // The session decides for itself when it is idle enough to close.
    spot_.phase = ParkingSpot::Phase::serving;
    auto alreadyRead = reader_.takeBuffered();
    reader_.release();
    co_await http::serveHttp2(stream_, alreadyRead, worker_, handler_, remoteAddr_);
}

// Answers a request that never reaches a handler; the session closes the
// connection after it.
template <class Stream>
asio::awaitable<void> ClientConnection<Stream>::reject(int status, std::string_view reason, std::string_view detail) {
    auto reply = refusalReply(status, reason, detail);
    std::array<asio::const_buffer, 1> buffers{asio::buffer(reply)};
    auto [ec, n] = co_await writeAll(io_, buffers);
    metrics::local().sentBytes.add(n);
}

// Closes our side first and reads on until the client closes too (bounded),
// so that input we never read cannot turn into a reset that destroys the
// last response before the client has read it. TLS sends its close_notify,
// then waits for the client's or for its end of input.
template <class Stream>
asio::awaitable<void> ClientConnection<Stream>::closeGracefully() {
    watch_.cancel(*io_.socket);
    reader_.release();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        co_await stream_.shutdown();
    } else {
        error_code ignored;
        io_.socket->shutdown(tcp::socket::shutdown_send, ignored);
        char discard[4096];
        for (std::size_t total = 0; !reader_.inputEnded() && total < maxDiscardBytes;) {
            auto [ec, n] = co_await io_.socket->async_read_some(asio::buffer(discard), noThrow);
            if (ec) break;
            metrics::local().receivedBytes.add(n);
            total += n;
        }
    }
}

}  // namespace

void releaseIdleSessions(Worker& worker) {
    IdleSessions<ClientConnection<tcp::socket>>::of(worker.context).release();
    IdleSessions<ClientConnection<TlsStream>>::of(worker.context).release();
}

void serveConnection(Worker& worker, int fd, bool ipv6, std::shared_ptr<const Handler> handler,
                     std::shared_ptr<const TlsCredentials> tls) {
    tcp::socket socket(worker.context);
    error_code ec;
    socket.assign(ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (socket.non_blocking(true, ec); ec) return;
    if (tls) return acceptTls(worker, std::move(socket), std::move(tls), std::move(handler));
    serveHttp1(worker, std::move(socket), std::move(handler));
}

void serveHttp1(Worker& worker, tcp::socket socket, std::shared_ptr<const Handler> handler) {
    ClientConnection<tcp::socket>::accept(worker, std::move(socket), std::move(handler));
}

void serveHttp1(Worker& worker, TlsStream stream, std::shared_ptr<const Handler> handler) {
    ClientConnection<TlsStream>::accept(worker, std::move(stream), std::move(handler));
}

void serveHttp2(Worker& worker, TlsStream stream, std::shared_ptr<const Handler> handler) {
    ClientConnection<TlsStream>::acceptHttp2(worker, std::move(stream), std::move(handler));
}

void runConnectionTask(Worker& worker, asio::awaitable<void> task) {
    asio::co_spawn(worker.context, std::move(task), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log::printf("http: connection ended by an unexpected error: {}", e.what());
        }
    });
}

}  // namespace junction::http
