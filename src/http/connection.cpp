#include "http/connection.hpp"

#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/server_response.hpp"
#include "http/url.hpp"
#include "http/worker.hpp"
#include "log/logger.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t readBufferSize = 16 * 1024;
constexpr std::size_t maxHeadBytes = 1 << 20;
// What is read of a body the handler left unread before the connection is
// given up instead; the same bound applies to input ignored before a close.
constexpr std::size_t maxDiscardBytes = 256 * 1024;

// Fills a Request from the parser's callbacks. Body bytes go to `bodySink`,
// or nowhere when it is null.
class RequestParser final : public beast::http::basic_parser<true> {
public:
    explicit RequestParser(Request& request) : request_(request) {
        header_limit(maxHeadBytes);
        body_limit(boost::none);  // bodies are streamed, never held here
    }
    std::string* bodySink = nullptr;
    std::size_t bodyBytes = 0;

private:
    void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target, int version,
                         error_code& ec) override {
        request_.method.assign(method.data(), method.size());
        request_.target.assign(target.data(), target.size());
        if (version / 10 != 1) ec = beast::http::error::bad_version;
        request_.version = version == 10 ? 10 : 11;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}

    // The parser refuses differing Content-Length values and Content-Length
    // after chunked; a Transfer-Encoding that is anything but "chunked" is
    // refused here, which also catches it beside a Content-Length.
    void on_field_impl(beast::http::field field, beast::string_view name, beast::string_view value,
                       error_code& ec) override {
        if (field == beast::http::field::transfer_encoding && !equalsIgnoreCase(value, "chunked")) {
            ec = beast::http::error::bad_transfer_encoding;
            return;
        }
        request_.headers.add({name.data(), name.size()}, {value.data(), value.size()});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return take(body); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return take(body); }
    void on_finish_impl(error_code&) override {}

    std::size_t take(beast::string_view body) {
        if (bodySink) bodySink->append(body.data(), body.size());
        bodyBytes += body.size();
        return body.size();
    }

    Request& request_;
};

// Decodes `text` into `out`; false when an escape is malformed.
bool percentDecode(std::string_view text, std::string& out) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto escape = text.find('%', i);
        out.append(text.substr(i, escape - i));
        if (escape == std::string_view::npos) break;
        if (escape + 2 >= text.size()) return false;
        int high = hex(text[escape + 1]), low = hex(text[escape + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i = escape + 2;
    }
    return true;
}

// Splits the request target into path, raw path, query and (for the
// absolute form) host. False when the target is malformed.
bool parseTarget(Request& request) {
    std::string_view target = request.target;
    std::string_view authority;
    if (request.method == "CONNECT" && !target.starts_with('/')) {
        request.host.assign(target);
        return !target.empty();
    }
    if (!target.starts_with('/')) {
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos || scheme == 0) return false;
        target.remove_prefix(scheme + 3);
        auto pathStart = target.find_first_of("/?");
        authority = target.substr(0, pathStart);
        target = pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
    }
    auto question = target.find('?');
    std::string_view escapedPath = target.substr(0, question);
    if (question != std::string_view::npos) request.rawQuery.assign(target.substr(question + 1));
    if (!percentDecode(escapedPath, request.path)) return false;
    if (escapePath(request.path) != escapedPath) request.rawPath.assign(escapedPath);
    request.host.assign(authority.empty() ? request.headers.get("Host") : authority);
    return true;
}

std::string formatAddress(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Watches an idle-looking socket from the start of a handler until the
// connection waits for its next request: end of input or an error while the
// handler runs means the client has gone; arriving data (a pipelined request)
// ends the watch without being consumed.
struct DepartureWatch {
    enum class Outcome { pending, input, ended };
    Outcome outcome = Outcome::pending;
    ClientGone* clientGone = nullptr;  // null once the handler has returned
};

}  // namespace

struct RequestState {
    // Not zeroed: only the pages that requests reach are ever touched.
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(readBufferSize);
    std::size_t capacity = readBufferSize;
    std::size_t start = 0, end = 0;  // [start, end) read but not yet parsed
    Request request;
    std::optional<RequestParser> parser;
    ServerResponse response;
};

RequestStatePool::RequestStatePool() = default;
RequestStatePool::~RequestStatePool() = default;

std::unique_ptr<RequestState> RequestStatePool::take() {
    if (free_.empty()) return std::make_unique<RequestState>();
    auto state = std::move(free_.back());
    free_.pop_back();
    return state;
}

void RequestStatePool::give(std::unique_ptr<RequestState> state) {
    constexpr std::size_t maxFree = 256;
    if (state->capacity == readBufferSize && free_.size() < maxFree) free_.push_back(std::move(state));
}

namespace {

// An accepted client connection. While idle it is only this object and a
// wait for readability on its socket; a coroutine serves its requests from
// the moment input arrives until it falls idle again.
class Connection final : public BodySource {
public:
    Connection(Worker& worker, tcp::socket socket, std::shared_ptr<const Handler> handler)
        : worker_(worker), socket_(std::move(socket)), handler_(std::move(handler)) {
        error_code ec;
        auto peer = socket_.remote_endpoint(ec);
        if (!ec) remoteAddr_ = formatAddress(peer);
    }
    ~Connection() { releaseState(); }

    Worker& worker() { return worker_; }
    tcp::socket& socket() { return socket_; }
    // Serves requests for as long as input keeps coming; started once the
    // socket is readable. True when the connection has fallen idle with its
    // socket found empty, false when it is done.
    asio::awaitable<bool> run();
    asio::awaitable<Result<void>> readAll(std::string& out) override;

private:
    enum class HeadOutcome { request, clientLeft, tooLarge, malformed };

    // What is known of the client's input once a request is done.
    enum class InputState { unknown, empty, arrived, ended };
    enum class Next { request, idle, done };

    asio::awaitable<Next> readNextRequest(InputState input);
    asio::awaitable<HeadOutcome> readHead();
    asio::awaitable<bool> serve();
    asio::awaitable<Result<void>> readBody(std::string* sink, std::size_t limit);
    asio::awaitable<error_code> readMore();
    asio::awaitable<void> reject(int status, std::string_view reason, std::string_view detail = {});
    asio::awaitable<void> closeGracefully();
    void startDepartureWatch();
    InputState stopDepartureWatch();

    bool buffered() const { return state_ && state_->start < state_->end; }
    // Taken with nothing buffered, so that reading starts at the front.
    void takeState() {
        if (!state_) state_ = worker_.requestStates.take();
        state_->start = state_->end = 0;
    }
    void releaseState() {
        if (state_) worker_.requestStates.give(std::move(state_));
    }

    Worker& worker_;
    tcp::socket socket_;
    std::shared_ptr<const Handler> handler_;
    std::string remoteAddr_;

    // Held only while a request is in flight or input waits in its buffer.
    std::unique_ptr<RequestState> state_;
    ClientGone* clientGone_ = nullptr;
    bool bodyDone_ = true;
    bool continuePending_ = false;  // the client awaits "100 Continue" before sending the body
    bool handlerRunning_ = false;
    // The client has finished sending. Remembered because the event loop
    // reports the end of input once: a second read would wait for ever.
    bool inputEnded_ = false;
    std::shared_ptr<DepartureWatch> watch_;
    char peeked_ = 0;
};

asio::awaitable<bool> Connection::run() {
    auto input = InputState::arrived;
    for (;;) {
        if (!buffered()) {
            switch (co_await readNextRequest(input)) {
            case Next::request: break;
            case Next::idle: releaseState(); co_return true;
            case Next::done: co_return false;
            }
        }
        switch (co_await readHead()) {
        case HeadOutcome::request: break;
        case HeadOutcome::clientLeft: co_return false;
        case HeadOutcome::tooLarge:
            co_await reject(431, "Request Header Fields Too Large");
            co_return false;
        case HeadOutcome::malformed:
            co_await reject(400, "Bad Request");
            co_return false;
        }
        if (!co_await serve()) {
            stopDepartureWatch();
            co_await closeGracefully();
            co_return false;
        }
        input = stopDepartureWatch();
    }
}

// Reads the first bytes of the next request when they are there or known to
// be on their way; the connection falls idle when the socket is found empty.
asio::awaitable<Connection::Next> Connection::readNextRequest(InputState input) {
    switch (input) {
    case InputState::ended: co_return Next::done;
    case InputState::empty: co_return Next::idle;
    case InputState::unknown: {
        // The request is often there already: try reading it before falling idle.
        takeState();
        error_code ec;
        state_->end = socket_.read_some(asio::buffer(state_->buffer.get(), state_->capacity), ec);
        if (ec == asio::error::would_block) co_return Next::idle;
        co_return ec ? Next::done : Next::request;
    }
    case InputState::arrived: break;
    }
    takeState();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(state_->buffer.get(), state_->capacity), noThrow);
    state_->end = n;
    co_return ec ? Next::done : Next::request;
}

asio::awaitable<Connection::HeadOutcome> Connection::readHead() {
    auto& state = *state_;
    state.request.reset();
    state.parser.emplace(state.request);
    for (;;) {
        if (buffered()) {
            error_code ec;
            state.start += state.parser->put(asio::buffer(state.buffer.get() + state.start, state.end - state.start), ec);
            if (!ec && state.parser->is_header_done()) co_return HeadOutcome::request;
            if (ec == beast::http::error::header_limit) co_return HeadOutcome::tooLarge;
            if (ec && ec != beast::http::error::need_more) co_return HeadOutcome::malformed;
        }
        if (state.end - state.start > maxHeadBytes) co_return HeadOutcome::tooLarge;
        // A client leaving in the middle of a head gets no reply, like one leaving between requests.
        if (co_await readMore()) co_return HeadOutcome::clientLeft;
    }
}

// Reads more bytes after the unparsed ones, moving or growing the buffer
// when it is full (a head may take up to maxHeadBytes).
asio::awaitable<error_code> Connection::readMore() {
    if (inputEnded_) co_return asio::error::eof;
    auto& state = *state_;
    if (state.start == state.end) state.start = state.end = 0;
    if (state.end == state.capacity) {
        if (state.start > 0) {
            std::copy(state.buffer.get() + state.start, state.buffer.get() + state.end, state.buffer.get());
            state.end -= state.start;
            state.start = 0;
        } else {
            auto grown = std::make_unique_for_overwrite<char[]>(state.capacity * 2);
            std::copy(state.buffer.get(), state.buffer.get() + state.end, grown.get());
            state.buffer = std::move(grown);
            state.capacity *= 2;
        }
    }
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(state.buffer.get() + state.end, state.capacity - state.end), noThrow);
    if (!ec && n == 0) ec = asio::error::eof;
    inputEnded_ = ec == asio::error::eof;
    state.end += n;
    co_return ec;
}

asio::awaitable<bool> Connection::serve() {
    auto& request = state_->request;
    auto& parser = *state_->parser;
    auto& response = state_->response;
    ClientGone clientGone;
    clientGone_ = &clientGone;
    request.remoteAddr = remoteAddr_;
    request.bodySource = this;
    request.clientGone = &clientGone;
    bodyDone_ = parser.is_done();
    request.contentLength = parser.chunked() ? -1 : static_cast<std::int64_t>(parser.content_length().value_or(0));

    bool parsed = parseTarget(request) || request.target == "*";
    if (!parsed || (request.version == 11 && !request.headers.has("Host"))) {
        co_await reject(400, "Bad Request", parsed ? ": missing required Host header" : "");
        co_return false;
    }
    auto expect = request.headers.get("Expect");
    if (!expect.empty() && !equalsIgnoreCase(expect, "100-continue")) {
        co_await reject(417, "Expectation Failed");
        co_return false;
    }
    continuePending_ = !expect.empty() && !bodyDone_;

    response.begin(socket_, request, parser.keep_alive());
    if (request.target == "*") {
        if (request.method == "OPTIONS") {
            response.header().set("Content-Length", "0");
            co_await response.writeHeader(200);
        } else {
            response.header().set("Connection", "close");
            co_await response.writeHeader(400);
        }
    } else {
        handlerRunning_ = true;
        if (bodyDone_ && !buffered()) startDepartureWatch();
        try {
            co_await (*handler_)(response, request);
        } catch (const std::exception& e) {
            log::printf("http: panic serving {}: {}", remoteAddr_, e.what());
            response.abort();
        }
        handlerRunning_ = false;
        // The watch stays queued until the connection waits again, but there
        // is no handler left to tell of a departure.
        if (watch_) watch_->clientGone = nullptr;
        if (clientGone.fired()) inputEnded_ = true;  // the watch saw the end of input or an error
    }

    // Whatever body the handler left unread stands before the next request:
    // a small rest is read and dropped, a large one costs the connection.
    bool keepInput = bodyDone_;
    bool smallRest = parser.chunked() || parser.content_length_remaining().value_or(0) <= maxDiscardBytes;
    if (!bodyDone_ && !response.aborted() && !continuePending_ && smallRest)
        keepInput = (co_await readBody(nullptr, parser.bodyBytes + maxDiscardBytes)).has_value();
    bool keepAlive = co_await response.finish(!keepInput || inputEnded_);
    clientGone_ = nullptr;
    co_return keepAlive;
}

asio::awaitable<Result<void>> Connection::readAll(std::string& out) {
    if (bodyDone_) co_return ok();
    if (continuePending_) {
        continuePending_ = false;
        if (!state_->response.headSent()) {
            static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(continueLine), noThrow);
            if (ec) co_return std::unexpected(Error::system("write 100 Continue", ec));
        }
    }
    auto read = co_await readBody(&out, std::numeric_limits<std::size_t>::max());
    if (read && handlerRunning_ && !buffered()) startDepartureWatch();
    co_return read;
}

// Parses body bytes into `sink` until the body ends; fails when the client
// breaks off, sends a malformed body or exceeds `limit` body bytes in all.
asio::awaitable<Result<void>> Connection::readBody(std::string* sink, std::size_t limit) {
    auto& state = *state_;
    auto& parser = *state.parser;
    parser.bodySink = sink;
    parser.eager(true);
    while (!parser.is_done()) {
        if (buffered()) {
            error_code ec;
            state.start += parser.put(asio::buffer(state.buffer.get() + state.start, state.end - state.start), ec);
            if (ec && ec != beast::http::error::need_more) co_return std::unexpected(Error::system("read request body", ec));
            if (parser.bodyBytes > limit) co_return std::unexpected(Error("request body too large to discard"));
            if (!ec) continue;
        }
        if (auto ec = co_await readMore()) {
            if (ec == asio::error::eof) co_return std::unexpected(Error("unexpected EOF"));
            co_return std::unexpected(Error::system("read request body", ec));
        }
    }
    parser.bodySink = nullptr;
    bodyDone_ = true;
    co_return ok();
}

// A reply for a request that never reaches a handler; the connection closes after it.
asio::awaitable<void> Connection::reject(int status, std::string_view reason, std::string_view detail) {
    auto reply = fmt::format(
        "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0} {1}{2}",
        status, reason, detail);
    co_await asio::async_write(socket_, asio::buffer(reply), noThrow);
    co_await closeGracefully();
}

// Closes our side first and reads on until the client closes too (bounded),
// so that input we never read cannot turn into a reset that destroys the
// last response before the client has read it.
asio::awaitable<void> Connection::closeGracefully() {
    releaseState();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    char discard[4096];
    for (std::size_t total = 0; !inputEnded_ && total < maxDiscardBytes;) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(discard), noThrow);
        if (ec) break;
        total += n;
    }
}

// A peeking receive, unlike waiting for readiness, also sees input whose
// arrival the event loop reported while nobody was waiting, such as an end
// of input that came with the request.
void Connection::startDepartureWatch() {
    if (watch_ || !clientGone_) return;
    watch_ = std::make_shared<DepartureWatch>(DepartureWatch{.clientGone = clientGone_});
    socket_.async_receive(asio::buffer(&peeked_, 1), tcp::socket::message_peek,
                          [watch = watch_](error_code ec, std::size_t n) {
                              bool ended = ec || n == 0;
                              watch->outcome = ended ? DepartureWatch::Outcome::ended : DepartureWatch::Outcome::input;
                              if (ended && watch->clientGone) watch->clientGone->fire();
                          });
}

// Ends the watch and tells what it learnt of the client's input.
Connection::InputState Connection::stopDepartureWatch() {
    if (!watch_) return InputState::unknown;
    auto watch = std::move(watch_);
    watch->clientGone = nullptr;
    switch (watch->outcome) {
    case DepartureWatch::Outcome::input: return InputState::arrived;
    case DepartureWatch::Outcome::ended: return InputState::ended;
    case DepartureWatch::Outcome::pending: break;
    }
    // Queued since the socket was last found empty and never completed: any
    // input since then is still to be reported, to the next wait.
    error_code ignored;
    socket_.cancel(ignored);
    return InputState::empty;
}

void waitForRequest(std::unique_ptr<Connection> connection);

asio::awaitable<void> serveRequests(std::unique_ptr<Connection> connection) {
    bool idle = co_await connection->run();  // own statement: g++ 12 miscompiles it inside the if
    // Nothing suspends between the end of run() and the wait, so that no
    // readiness reported in between goes unseen.
    if (idle) waitForRequest(std::move(connection));
}

void startServing(std::unique_ptr<Connection> connection) {
    auto& context = connection->worker().context;
    asio::co_spawn(context, serveRequests(std::move(connection)), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log::printf("http: connection ended by an unexpected error: {}", e.what());
        }
    });
}

// An idle connection holds no coroutine frame and no request state while it
// waits; no time limit applies.
void waitForRequest(std::unique_ptr<Connection> connection) {
    auto& socket = connection->socket();
    socket.async_wait(tcp::socket::wait_read, [connection = std::move(connection)](error_code ec) mutable {
        if (!ec) startServing(std::move(connection));
    });
}

}  // namespace

void startConnection(Worker& worker, int fd, bool ipv6, std::shared_ptr<const Handler> handler) {
    tcp::socket socket(worker.context);
    error_code ec;
    socket.assign(ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Lets a read be tried before waiting; a blocking one would stall the worker.
    if (socket.non_blocking(true, ec); ec) return;
    // Registered with the event loop above, the socket reports input that is already there.
    waitForRequest(std::make_unique<Connection>(worker, std::move(socket), std::move(handler)));
}

}  // namespace junction::http
