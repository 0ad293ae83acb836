#include "outbound/http1.hpp"

#include <array>
#include <charconv>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "log/format.hpp"
#include "outbound/client_gone_guard.hpp"
#include "outbound/deadline.hpp"
#include "outbound/request_batch.hpp"
#include "outbound/response_parser.hpp"
#include "outbound/tunnel_end.hpp"

namespace junction::outbound {
namespace {

// Control characters other than tab would let a value end the line early.
bool isValidFieldValue(std::string_view value) {
    // Taken as unsigned char, bytes from 0x80 up compare above ' ' and pass, so values in UTF-8 or
    // Latin-1 are allowed.
    for (unsigned char c : value)
        if ((c < ' ' && c != '\t') || c == 0x7f) return false;
    return true;
}

bool isValidHost(std::string_view host) {
    // Stricter than for a field value: space and tab are refused too. An empty host passes.
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

// Fields the transport writes itself from the request and its body.
bool isFramingField(std::string_view name) {
    // User-Agent is listed because writeRequestHead adds it separately, and leaves it out when it
    // is empty.
    for (std::string_view own : {"Host", "Content-Length", "Transfer-Encoding", "Trailer", "User-Agent"})
        if (http::equalsIgnoreCase(name, own)) return true;
    return false;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    using namespace std::string_view_literals;
    out.append(name).append(": "sv).append(value).append("\r\n"sv);
}

// Returns the body length to announce, or -1 when it is not known in advance. The order matters: a
// 1xx, 204 or 304 has no body whatever its fields say, and chunked framing outranks a
// Content-Length.
std::int64_t responseLength(const ResponseParser& parser, bool headRequest, const http::HeaderMap& headers) {
    if (parser.status / 100 == 1 || parser.status == 204 || parser.status == 304) return 0;
    if (parser.chunked()) return -1;
    if (headRequest) {
        // The head states the length of the body a GET would have had.
        auto text = headers.get("Content-Length");
        std::int64_t length = -1;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        // The whole text must be a number: "120" gives 120, while "120x", an empty value or one
        // too large for 64 bits gives -1.
        return ec == std::errc() && end == text.data() + text.size() ? length : -1;
    }
    auto length = parser.content_length();
    return length ? static_cast<std::int64_t>(*length) : -1;
}

// The final response of an HTTP/1 exchange, reading its body off the
// connection piece by piece.
class Http1Response final : public http::BackendResponse {
public:
    // `requestSent`: false when the answer came before the request had left
    // whole; the connection then ends with the answer.
    Http1Response(std::unique_ptr<BackendConnection> connection, ReadBuffer buffer,
                  std::unique_ptr<ResponseParser> parser, bool headRequest, bool requestSent,
                  IdleConnections& idleConnections, http::ClientGone* clientGone)
        : connection_(std::move(connection)),
          buffer_(std::move(buffer)),
          parser_(std::move(parser)),
          requestSent_(requestSent),
          idleConnections_(idleConnections),
          clientGone_(clientGone),
          guard_(clientGone, [stream = &connection_->stream] { stream->close(); }) {
        status = parser_->status;
        contentLength = responseLength(*parser_, headRequest, parser_->headers);
        headers = std::move(parser_->headers);
        if (parser_->chunked()) {
            headers.remove("Transfer-Encoding");
            announcedTrailers = trailerNames(headers);
        }
        headers.remove("Trailer");
    }

    ~Http1Response() override {
        // A body that is complete goes back to the idle connections even when nobody read its end.
        if (connection_ && status != 101 && parser_->is_done()) finish();
        idleConnections_.giveHeaderMap(std::move(headers));
    }

    std::unique_ptr<http::TunnelEnd> takeTunnelEnd() override {
        if (!connection_ || status != 101) return nullptr;
        guard_.reset();  // the tunnel watches both of its sides itself
        // Bytes received behind the 101 head already belong to the new protocol, so they travel
        // along with the connection.
        return tunnelEndOf(std::move(connection_), std::string(buffer_.data()));
    }

    void releaseHeads() override {
        BackendResponse::releaseHeads();
        if (connection_) std::string().swap(connection_->head);
    }

    asio::awaitable<Result<std::string_view>> read() override {
        for (;;) {
            switch (advance()) {
            case Next::piece: co_return parser_->takePiece();
            case Next::end: co_return std::string_view{};
            case Next::failed: co_return std::unexpected(*failed_);
            case Next::waitReadable: co_await connection_->stream.waitReadable(); break;
            case Next::readSome: {
                auto [ec, n] = co_await connection_->stream.readSome(buffer_.prepare());
                took(ec, n);
                break;
            }
            }
        }
    }

private:
    // What read() does next. Worked out here, from the bytes at hand and
    // what the socket holds at once, rather than in read() itself, whose
    // frame a stream holds while it waits for its next event.
    enum class Next { piece, end, failed, waitReadable, readSome };

    Next advance() {
        if (failed_) return Next::failed;
        // After a protocol switch the connection speaks another protocol:
        // there is no HTTP body to hand on, and the connection is never reused.
        if (!connection_ || status == 101) return Next::end;
        for (;;) {
            if (parser_->is_done()) {
                finish();
                return Next::end;
            }
            if (!buffer_.empty()) {
                error_code ec;
                buffer_.consume(parser_->put(asio::buffer(buffer_.data()), ec));
                if (ec && ec != boost::beast::http::error::need_more) {
                    fail(Error(fmt::format("malformed HTTP response from {}: {}", connection_->peer, ec.message()), ec));
                    return Next::failed;
                }
                if (parser_->holdsPiece()) return Next::piece;
                if (!ec) continue;
            }
            // A stream waiting for its next event holds no buffer.
            auto& stream = connection_->stream;
            if (!stream.readsAtOnce()) return Next::readSome;
            // What a drained socket gets next comes with a readiness, which
            // the wait sees: a read tried first would find nothing.
            if (std::exchange(drained_, false)) {
                buffer_.setAside();
                return Next::waitReadable;
            }
            error_code ec;
            std::size_t n = readAvailable(stream, buffer_, ec);
            if (ec == asio::error::would_block) return Next::waitReadable;
            if (!took(ec, n)) return Next::failed;
            drained_ = !buffer_.full();  // it held less than there was room for
        }
    }

    // Takes in what a read brought; false when the body broke off.
    bool took(error_code ec, std::size_t n) {
        if (clientLeft(clientGone_)) return fail(canceledError());
        if (!ec) {
            buffer_.commit(n);
            return true;
        }
        if (isEndOfStream(ec) && parser_->need_eof()) {
            parser_->put_eof(ec);
            return true;
        }
        if (isEndOfStream(ec))
            return fail(Error(fmt::format("read tcp {}: unexpected EOF in the response body", connection_->peer), ec));
        return fail(ioError("read", connection_->peer, ec));
    }

    void finish() {
        trailers = std::move(parser_->trailers);
        guard_.reset();
        bool reusable = requestSent_ && parser_->keep_alive() && buffer_.empty();
        auto connection = std::move(connection_);
        if (reusable) idleConnections_.put(std::move(connection));
    }

    bool fail(Error error) {
        failed_ = std::make_unique<const Error>(std::move(error));
        guard_.reset();
        connection_.reset();
        return false;
    }

    std::unique_ptr<BackendConnection> connection_;
    ReadBuffer buffer_;
    std::unique_ptr<ResponseParser> parser_;
    bool requestSent_;
    IdleConnections& idleConnections_;
    http::ClientGone* clientGone_;
    ClientGoneGuard guard_;
    bool drained_ = false;  // the last read took all the socket held
    std::unique_ptr<const Error> failed_;  // held apart: a response that streams seldom fails
};

// How much of a body read from disk is sent in one write.
constexpr std::size_t bodyPieceSize = 64 * 1024;

// Sends connection.head and the request body, then starts `answerDeadline`.
// Head and body leave in one write (no wait for 100-continue); a body read
// as it is sent leaves piece by piece, the head with the first.
// The head leaves with the worker's batch of requests when the request asks
// for it (request_batch.hpp).
asio::awaitable<Result<void>> sendRequest(BackendConnection& connection, http::OutboundRequest& request,
                                          bool& requestWritten, AnswerDeadline& answerDeadline) {
    if (request.leavesInBatch) {
        const auto& executor = connection.stream.socket().get_executor();
        co_await RequestBatch::of(asio::query(executor, asio::execution::context)).join(executor);
    }
    std::string_view pending = connection.head;
    std::string_view piece = request.body;
    std::unique_ptr<char[]> scratch;
    const std::uint64_t bodySize = request.bodySize();
    for (std::uint64_t sent = 0;;) {
        if (request.bodyStream && sent < bodySize) {
            if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(bodyPieceSize);
            auto next = co_await request.bodyStream->readAt(sent, {scratch.get(), bodyPieceSize});
            if (!next) {
                connection.stream.close();  // else the backend, and the read of its answer, would wait for the rest
                co_return std::unexpected(Error::wrap("request body: ", std::move(next.error())));
            }
            piece = *next;
        }
        std::array buffers{asio::const_buffer(pending.data(), pending.size()),
                           asio::const_buffer(piece.data(), piece.size())};
        auto [writeError, written] = co_await connection.stream.writeAll(buffers);
        requestWritten = requestWritten || written > 0;
        if (writeError) co_return std::unexpected(ioError("write", connection.peer, writeError));
        sent += piece.size();
        pending = {};
        if (!request.bodyStream || sent >= bodySize) {
            answerDeadline.requestSent(connection.stream, [&stream = connection.stream] { stream.close(); });
            co_return ok();
        }
    }
}

}  // namespace

bool statesBodyLength(const http::OutboundRequest& request) {
    // Common servers reject or hang on a body-carrying method without a length.
    std::string_view method = request.method;
    return request.bodySize() > 0 || method == "POST" || method == "PUT" || method == "PATCH";
}

std::vector<std::string> trailerNames(const http::HeaderMap& headers) {
    std::vector<std::string> names;
    for (auto list : headers.values("Trailer")) {
        // "x-a, ,x-b" is cut at its commas; the middle part trims to nothing and is dropped, which
        // leaves two names. Repeated names are kept.
        while (!list.empty()) {
            auto comma = list.find(',');
            auto name = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            if (!name.empty()) names.push_back(http::canonicalHeaderKey(name));
        }
    }
    return names;
}

Result<void> checkRequest(const http::OutboundRequest& request) {
    if (!http::isToken(request.method))
        return std::unexpected(Error(fmt::format("invalid method {}", quote(request.method))));
    if (!isValidHost(request.host))
        return std::unexpected(Error(fmt::format("invalid Host header {}", quote(request.host))));
    for (const auto& field : request.headers) {
        if (!http::isToken(field.name))
            return std::unexpected(Error(fmt::format("invalid header field name {}", quote(field.name))));
        if (!isValidFieldValue(field.value))
            return std::unexpected(Error(fmt::format("invalid header field value for {}", quote(field.name))));
    }
    return ok();
}

void writeRequestHead(std::string& out, const http::OutboundRequest& request, const RequestForm& form) {
    out.clear();
    out.append(request.method).push_back(' ');
    if (form.absoluteTarget) out.append(request.url.scheme).append("://").append(request.url.host);
    out.append(request.url.requestUri()).append(" HTTP/1.1\r\n");
    appendField(out, "Host", request.host);
    // An empty User-Agent means "send none".
    if (auto agent = request.headers.get("User-Agent"); !agent.empty()) appendField(out, "User-Agent", agent);
    for (const auto& field : request.headers)
        if (!isFramingField(field.name)) appendField(out, field.name, field.value);
    if (!form.proxyAuthorization.empty()) appendField(out, "Proxy-Authorization", form.proxyAuthorization);
    if (statesBodyLength(request)) appendField(out, "Content-Length", fmt::format_int(request.bodySize()).str());
    if (form.askGzip) appendField(out, "Accept-Encoding", "gzip");
    out.append("\r\n");
}

asio::awaitable<ExchangeResult> exchange(std::unique_ptr<BackendConnection> connection, http::OutboundRequest& request,
                                         IdleConnections& idleConnections) {
    Stream& stream = connection->stream;
    ClientGoneGuard guard(request.clientGone, [&stream] { stream.close(); });
    AttemptFailure failure;
    AnswerDeadline answerDeadline(request.answerTimeout);
    auto failWith = [&](Error error) {
        failure.timedOut = answerDeadline.expired();
        if (clientLeft(request.clientGone))
            failure.error = canceledError();
        else
            failure.error = failure.timedOut ? answerDeadline.error() : std::move(error);
        return std::unexpected(std::move(failure));
    };

    ReadBuffer buffer(idleConnections.readBuffers());
    const bool headRequest = request.method == "HEAD";
    std::unique_ptr<ResponseParser> parser;
    auto readNextHead = [&] {
        parser = std::make_unique<ResponseParser>();
        parser->headers = idleConnections.takeHeaderMap();
        if (headRequest) parser->skip(true);
        return readHead(stream, buffer, *parser, connection->peer, failure.answerStarted);
    };
    // A backend may answer before it has taken the whole body, and close: the
    // write then fails, but the answer stands. A body not held in memory (sent
    // as it arrives, or replayed from disk) may take long to leave, so the
    // answer is read meanwhile; after a body in memory, once the write has
    // ended, as a read tried earlier would most often find nothing.
    // The deadline covers the wait for the first head only, and starts only
    // if that head has not come while the body was still leaving.
    Result<void> sent, head;
    if (request.bodyStream) {
        using namespace asio::experimental::awaitable_operators;
        auto readFirstHead = [&]() -> asio::awaitable<Result<void>> {
            auto first = co_await readNextHead();
            answerDeadline.answered();
            co_return first;
        };
        std::tie(sent, head) =
            co_await (sendRequest(*connection, request, failure.requestWritten, answerDeadline) && readFirstHead());
    } else {
        sent = co_await sendRequest(*connection, request, failure.requestWritten, answerDeadline);
        head = co_await readNextHead();
    }
    answerDeadline.answered();
    // Expired as the head came: the connection is closed all the same.
    if (head && answerDeadline.expired()) head = std::unexpected(answerDeadline.error());
    for (;;) {
        if (!head) {
            // Without an answer, a failed write is what went wrong.
            co_return failWith(sent ? std::move(head.error()) : std::move(sent.error()));
        }
        if (parser->status / 100 != 1 || parser->status == 101) break;
        if (request.informational) co_await request.informational->informational(parser->status, parser->headers);
        head = co_await readNextHead();
    }
    guard.reset();  // the response takes over watching the client
    co_return std::make_unique<Http1Response>(std::move(connection), std::move(buffer), std::move(parser), headRequest,
                                              sent.has_value(), idleConnections, request.clientGone);
}

}  // namespace junction::outbound
