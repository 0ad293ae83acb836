#include "http/client_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/access_log.hpp"
#include "http/request_reader.hpp"
#include "http/server_response.hpp"
#include "http/socket_io.hpp"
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

// What is wrong with the request's Host fields, if anything (RFC 9112
// §3.2): an HTTP/1.1 request needs exactly one, with a valid value. With
// two, a proxy that picks one lets a cache or backend see the other.
std::optional<std::string_view> hostFault(const Request& request) {
    const HeaderField* host = nullptr;
    for (const auto& field : request.headers) {
        if (field.name != "Host") continue;
        if (host) return ": too many Host headers";
        host = &field;
    }
    if (!host) {
        if (request.version == 11) return ": missing required Host header";
        return std::nullopt;
    }
    if (!isValidHostHeader(host->value)) return ": malformed Host header";
    return std::nullopt;
}

std::string formatAddress(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

class ClientConnection;

// The client's side of a tunnel: the connection's socket, no longer read
// as HTTP.
class ClientTunnelEnd final : public TunnelEnd {
public:
    explicit ClientTunnelEnd(tcp::socket& socket) : socket_(socket) {}

    asio::awaitable<void> waitReadable() override { co_await socket_.async_wait(tcp::socket::wait_read, noThrow); }
    asio::awaitable<Result<std::size_t>> readSome(std::span<char> into) override {
        auto [ec, n] = co_await readReady(socket_, asio::buffer(into.data(), into.size()));
        if (ec == asio::error::eof) co_return 0;
        if (ec) co_return std::unexpected(Error::system("read from client", ec));
        co_return n;
    }
    asio::awaitable<Result<void>> writeAll(std::string_view bytes) override {
        std::array buffers{asio::buffer(bytes)};
        auto [ec, n] = co_await http::writeAll(socket_, buffers);
        if (ec) co_return std::unexpected(Error::system("write to client", ec));
        co_return ok();
    }
    void shutdownSend() override {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    void close() override {
        error_code ignored;
        socket_.close(ignored);
    }

private:
    tcp::socket& socket_;
};

// Waits for the client's socket to become readable. Started once a request
// has been read whole, it tells of a client that leaves while the handler
// runs (end of input or an error, told apart from early input by a peek).
// Still pending when the response is done, it is the wait for the next
// request: the idle connection is parked in it, holding no coroutine frame
// and no buffer, and falling idle costs no system call of its own. Starting
// a wait re-arms the socket in the event loop, so input or an end of input
// that arrived before (even with the request itself) is reported too.
class InputWatch {
public:
    enum class Outcome { pending, input, ended };

    bool pending() const { return state_ && state_->outcome == Outcome::pending; }

    // Starts watching unless a watch runs already. `clientGone`, when not
    // null, is fired if the input ends before handlerDone(), and the socket
    // is looked at only until then.
    void start(tcp::socket& socket, ClientGone* clientGone);

    // The handler has returned: there is nobody left to tell of a departure.
    void handlerDone() {
        if (state_) state_->clientGone = nullptr;
    }

    // Ends a watch that is over and tells what it saw.
    Outcome end() { return std::exchange(state_, nullptr)->outcome; }

    // Ends the watch without waiting for it, so that other reads may follow.
    void cancel(tcp::socket& socket) {
        if (pending()) {
            error_code ignored;
            socket.cancel(ignored);
        }
        state_.reset();
    }

    // Hands an idle connection to its pending watch, which serves it again
    // when input arrives and drops it when the input ends.
    static void park(std::unique_ptr<ClientConnection> connection);

private:
    // Owned by the pending wait; it owns the connection while parked.
    struct State {
        Outcome outcome = Outcome::pending;
        ClientGone* clientGone = nullptr;
        int socket = -1;  // to tell an end of input from input while a handler runs
        std::unique_ptr<ClientConnection> parked;
    };
    static void readable(State& state, error_code ec);

    std::shared_ptr<State> state_;
};

// An accepted client connection. It is served by a coroutine in the shape
// of a plain loop: read a request, hand it to the handler, send the
// response, and again, for as long as input keeps coming. When the client
// falls silent the connection is parked in its input watch until the next
// request arrives; buffers and parser are borrowed from the worker only
// while a request is in flight. Its worker lists it, so that a graceful
// stop can close it while it is parked.
class ClientConnection final : public BodySource, public SwitchableConnection, public ConnectionLink {
public:
    ClientConnection(Worker& worker, tcp::socket socket, std::shared_ptr<const Handler> handler)
        : worker_(worker), socket_(std::move(socket)), handler_(std::move(handler)), reader_(worker_, socket_) {
        error_code ec;
        auto peer = socket_.remote_endpoint(ec);
        if (!ec) remoteAddr_ = formatAddress(peer);
        insertAfter(worker_.connections);
        metrics::local().connectionsOpen.add(1);
    }
    ~ClientConnection() override {
        unlink();
        metrics::local().connectionsOpen.add(-1);
    }

    // Ends the connection if no request of it is under way: parked with no
    // input waiting (its watch then drops it), or waiting for the rest of a
    // head (its read then fails). True when it does.
    bool closeIfIdle() {
        error_code ec;
        if (!(parked_ && socket_.available(ec) == 0) && !awaitingHead_) return false;
        socket_.cancel(ec);
        return true;
    }

    // Parks a new connection until its first request arrives.
    static void accept(Worker& worker, tcp::socket socket, std::shared_ptr<const Handler> handler) {
        auto connection = std::make_unique<ClientConnection>(worker, std::move(socket), std::move(handler));
        connection->watch_.start(connection->socket_, nullptr);
        InputWatch::park(std::move(connection));
    }
    // Starts serving on the connection's worker; `inputArrived`: the next
    // request is known to be on its way.
    static void startServing(std::unique_ptr<ClientConnection> connection, bool inputArrived);
    asio::awaitable<Result<std::string_view>> receive(BodyStore& store) override;
    bool finished() const override { return bodyDone_; }
    std::unique_ptr<TunnelEnd> handOver() override;

private:
    friend class InputWatch;

    // Serves requests until the client falls silent (then parks the
    // connection), leaves, or the connection must close.
    static asio::awaitable<void> run(std::unique_ptr<ClientConnection> self, bool inputArrived);
    asio::awaitable<bool> serve();
    asio::awaitable<void> reject(int status, std::string_view reason, std::string_view detail = {});
    asio::awaitable<void> closeGracefully();

    Worker& worker_;
    tcp::socket socket_;
    std::shared_ptr<const Handler> handler_;
    RequestReader reader_;
    std::string remoteAddr_;
    InputWatch watch_;

    ClientGone* clientGone_ = nullptr;  // while a handler runs
    bool parked_ = false;
    bool awaitingHead_ = false;  // no request under way, but the next one's head is being read
    bool bodyDone_ = true;
    bool bodyFailed_ = false;       // the body broke off, was malformed or too large: the input is lost
    bool continuePending_ = false;  // the client awaits "100 Continue" before sending the body
};

asio::awaitable<void> ClientConnection::run(std::unique_ptr<ClientConnection> self, bool inputArrived) {
    ClientConnection& c = *self;
    for (;;) {
        if (!c.reader_.buffered()) {
            if (!std::exchange(inputArrived, false)) {
                c.watch_.start(c.socket_, nullptr);  // unless the request's watch still runs
                if (c.watch_.pending()) {
                    c.reader_.release();
                    InputWatch::park(std::move(self));
                    co_return;
                }
                if (c.watch_.end() == InputWatch::Outcome::ended) co_return;
            }
            c.awaitingHead_ = true;
            bool read = co_await c.reader_.readFirstBytes();
            if (!read) co_return;
        }
        c.awaitingHead_ = true;
        auto head = co_await c.reader_.readHead();
        c.awaitingHead_ = false;
        switch (head) {
        case RequestReader::Head::request: break;
        case RequestReader::Head::clientLeft: co_return;
        case RequestReader::Head::tooLarge:
            co_await c.reject(431, "Request Header Fields Too Large");
            co_return;
        case RequestReader::Head::malformed:
            co_await c.reject(400, "Bad Request");
            co_return;
        }
        bool keepAlive = co_await c.serve();
        if (!keepAlive || c.worker_.draining) {
            c.watch_.cancel(c.socket_);
            co_await c.closeGracefully();
            co_return;
        }
    }
}

void ClientConnection::startServing(std::unique_ptr<ClientConnection> connection, bool inputArrived) {
    auto& context = connection->worker_.context;
    asio::co_spawn(context, run(std::move(connection), inputArrived), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log::printf("http: connection ended by an unexpected error: {}", e.what());
        }
    });
}

void InputWatch::start(tcp::socket& socket, ClientGone* clientGone) {
    if (state_) return;
    state_ = std::make_shared<State>();
    state_->clientGone = clientGone;
    state_->socket = socket.native_handle();
    socket.async_wait(tcp::socket::wait_read, [state = state_](error_code ec) { readable(*state, ec); });
}

void InputWatch::readable(State& state, error_code ec) {
    bool ended = static_cast<bool>(ec);
    if (!ended && state.clientGone) {
        // While the handler runs the connection is alive and its socket open:
        // an end of input means the client has gone, input is pipelined.
        char byte;
        ended = ::recv(state.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    state.outcome = ended ? Outcome::ended : Outcome::input;
    if (ended && state.clientGone) state.clientGone->fire();
    // A parked connection is served again (its first read tells an end of
    // input), or dropped with its socket.
    auto parked = std::move(state.parked);
    if (!parked || ended) return;
    parked->parked_ = false;
    ClientConnection::startServing(std::move(parked), true);
}

void InputWatch::park(std::unique_ptr<ClientConnection> connection) {
    // The pending receive keeps the state, and the state the connection.
    auto state = std::move(connection->watch_.state_);
    connection->parked_ = true;
    connection->awaitingHead_ = false;
    // The worker's list runs from the connection idle for the shortest time
    // to the one idle for the longest.
    connection->unlink();
    connection->insertAfter(connection->worker_.connections);
    state->parked = std::move(connection);
}

// Hands one request to the handler and sends what it answered. True when
// the connection may serve another request.
asio::awaitable<bool> ClientConnection::serve() {
    metrics::RequestInFlight inFlight;
    worker_.memoryReturn.requestBegins();
    const auto started = std::chrono::steady_clock::now();
    auto& request = reader_.request();
    auto& response = reader_.response();
    ClientGone clientGone;
    clientGone_ = &clientGone;
    request.remoteAddr = remoteAddr_;
    request.clientGone = &clientGone;
    bodyDone_ = reader_.bodyDone();
    bodyFailed_ = false;
    request.body.attach(this, reader_.declaredLength());

    if (!parseTarget(request) && request.target != "*") {
        co_await reject(400, "Bad Request");
        co_return false;
    }
    if (auto fault = hostFault(request)) {
        co_await reject(400, "Bad Request", *fault);
        co_return false;
    }
    auto expect = request.headers.get("Expect");
    if (!expect.empty() && !equalsIgnoreCase(expect, "100-continue")) {
        co_await reject(417, "Expectation Failed");
        co_return false;
    }
    continuePending_ = !expect.empty() && !bodyDone_;

    // Once the process is stopping, every response that starts says the connection closes.
    response.begin(socket_, *this, request, reader_.keepAlive(), worker_.draining);
    if (reader_.declaredLength() > static_cast<std::int64_t>(worker_.maxBodySize)) {
        // Refused before a byte of it is read.
        co_await bodyTooLargeReply(response);
        bodyFailed_ = true;
    } else if (request.target == "*") {
        if (request.method == "OPTIONS") {
            response.header().set("Content-Length", "0");
            co_await response.writeHeader(200);
        } else {
            response.header().set("Connection", "close");
            co_await response.writeHeader(400);
        }
    } else {
        if (bodyDone_ && !reader_.buffered()) watch_.start(socket_, &clientGone);
        try {
            co_await (*handler_)(response, request);
        } catch (const std::exception& e) {
            log::printf("http: panic serving {}: {}", remoteAddr_, e.what());
            response.abort();
        }
        watch_.handlerDone();
        if (clientGone.fired()) reader_.markInputEnded();  // the watch saw the end of input or an error
    }
    clientGone_ = nullptr;

    // Whatever body the handler left unread stands before the next request:
    // a small rest is read and dropped, a large one costs the connection.
    bool keepInput = bodyDone_;
    bool smallRest = reader_.chunked() || reader_.bodyBytesRemaining() <= maxDiscardBytes;
    if (!bodyDone_ && !bodyFailed_ && !response.aborted() && !continuePending_ && smallRest)
        keepInput = (co_await reader_.discardBody(reader_.bodyBytes() + maxDiscardBytes)).has_value();
    bool keepAlive = co_await response.finish(!keepInput || reader_.inputEnded());
    if (log::accessLogOpen())
        logAccess({request, response.finalStatus(), reader_.requestBytes(), response.bytesSent(),
                   std::chrono::steady_clock::now() - started});
    co_return keepAlive;
}

asio::awaitable<Result<std::string_view>> ClientConnection::receive(BodyStore& store) {
    if (bodyDone_) co_return std::string_view{};
    if (continuePending_) {
        continuePending_ = false;
        if (!reader_.response().headSent()) {
            static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(continueLine), noThrow);
            metrics::local().sentBytes.add(n);
            if (ec) co_return std::unexpected(Error::system("write 100 Continue", ec));
        }
    }
    auto piece = co_await reader_.readBodyPiece(&store, worker_.maxBodySize);
    if (!piece) {
        bodyFailed_ = true;
        co_return piece;
    }
    if (reader_.bodyDone()) {
        bodyDone_ = true;
        if (clientGone_ && !reader_.buffered()) watch_.start(socket_, clientGone_);
    }
    co_return piece;
}

std::unique_ptr<TunnelEnd> ClientConnection::handOver() {
    // Nobody is to be told of a departure any more: the tunnel sees it.
    watch_.handlerDone();
    watch_.cancel(socket_);
    auto client = std::make_unique<ClientTunnelEnd>(socket_);
    client->early = reader_.takeBuffered();
    return client;
}

// A reply for a request that never reaches a handler; the connection closes after it.
asio::awaitable<void> ClientConnection::reject(int status, std::string_view reason, std::string_view detail) {
    auto reply = refusalReply(status, reason, detail);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(reply), noThrow);
    metrics::local().sentBytes.add(n);
    co_await closeGracefully();
}

// Closes our side first and reads on until the client closes too (bounded),
// so that input we never read cannot turn into a reset that destroys the
// last response before the client has read it.
asio::awaitable<void> ClientConnection::closeGracefully() {
    reader_.release();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    char discard[4096];
    for (std::size_t total = 0; !reader_.inputEnded() && total < maxDiscardBytes;) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(discard), noThrow);
        if (ec) break;
        metrics::local().receivedBytes.add(n);
        total += n;
    }
}

}  // namespace

void serveConnection(Worker& worker, int fd, bool ipv6, std::shared_ptr<const Handler> handler) {
    tcp::socket socket(worker.context);
    error_code ec;
    socket.assign(ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (socket.non_blocking(true, ec); ec) return;
    ClientConnection::accept(worker, std::move(socket), std::move(handler));
}

void closeIdleConnections(Worker& worker) { closeLongestIdle(worker, std::numeric_limits<std::size_t>::max()); }

std::size_t closeLongestIdle(Worker& worker, std::size_t count) {
    std::size_t closed = 0;
    for (ConnectionLink* link = worker.connections.previous; link != &worker.connections && closed < count;
         link = link->previous)
        if (static_cast<ClientConnection*>(link)->closeIfIdle()) ++closed;
    return closed;
}

}  // namespace junction::http
