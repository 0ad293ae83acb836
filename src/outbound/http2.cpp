#include "outbound/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "http/wake_up.hpp"
#include "log/logger.hpp"
#include "outbound/client_gone_guard.hpp"
#include "outbound/deadline.hpp"
#include "outbound/response_parser.hpp"

namespace junction::outbound {
namespace {

// A stream may hold this much unread body before the backend must wait; the
// connection as a whole, this much across its streams.
constexpr std::int32_t streamWindow = 256 * 1024;
// 16 MiB is 64 full stream windows of 256 KiB, so it takes that many stalled readers to hold up
// the other streams of a connection.
constexpr std::int32_t connectionWindow = 16 * 1024 * 1024;
constexpr std::size_t readPieceSize = 16 * 1024;
// Frames gathered into one write at most; more are sent by the next write.
constexpr std::size_t maxWriteBytes = 64 * 1024;

// Headers that describe one HTTP/1 connection and have no meaning (or are
// forbidden) on an HTTP/2 stream, plus those the transport writes itself.
bool isLeftOut(std::string_view name) {
    // Host travels as :authority instead, and submit() adds content-length, user-agent and te
    // itself under its own conditions.
    for (std::string_view own : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Host",
                                 "Content-Length", "Trailer", "User-Agent", "Te"})
        if (http::equalsIgnoreCase(name, own)) return true;
    return false;
}

// HTTP/2 treats a field name with capitals as malformed. The unsigned char parameter matters
// because std::tolower is undefined for negative values.
std::string lowerCase(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Accepts only text that is a number as a whole: "42" gives 42, while "", "42x", "-1" and a number
// beyond 64 bits give nothing.
std::optional<std::int64_t> parseLength(std::string_view text) {
    std::int64_t length = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size() || length < 0) return std::nullopt;
    return length;
}

// Completion handler of both connection loops. A null pointer means that the loop ended normally;
// the failures a loop expects go through fail() and do not arrive here.
void logUnexpected(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::printf("http2: connection task ended by an unexpected error: {}", e.what());
    }
}

}  // namespace

// One request's stream as the connection's callbacks fill it in.
struct Http2Stream {
    Http2Stream(const asio::any_io_executor& executor, std::chrono::seconds answerTimeout)
        : answerDeadline(answerTimeout), signal(executor) {}

    // Zero until submit() has an id from the session.
    std::int32_t id = 0;
    // The request body, sent as the window allows: from memory, or copied
    // from a stream that has received every byte.
    std::string_view bodyToSend;
    // Not owned: it has to stay valid for as long as the session may still ask readBody for data.
    const http::BodyStream* bodyStream = nullptr;
    std::uint64_t bodySent = 0, bodySize = 0;

    // The header block being received: a 1xx, the final head or trailers.
    int blockStatus = 0;
    http::HeaderMap block;

    // 1xx answers in order of arrival, queued because a callback cannot wait while they are
    // relayed; exchangeHttp2() empties the queue.
    std::deque<std::pair<int, http::HeaderMap>> informational;
    int status = 0;  // of the final response, once its head arrived
    http::HeaderMap headers;
    // No DATA follows such a head, which lets Http2Response announce a length of zero even without
    // a Content-Length.
    bool headersEndedStream = false;
    http::HeaderMap trailers;
    std::string received;  // body bytes not yet handed to the reader

    bool requestStarted = false;  // our HEADERS frame went out
    bool answerStarted = false;   // some frame of the answer came in (a reset included)
    bool resetByBackend = false;
    // The backend did not process the request: it refused the stream, or
    // its GOAWAY named an earlier last stream, or came before ours went out.
    bool refused = false;
    bool ended = false;      // the backend finished its response
    bool open = true;        // not yet closed in the session
    bool abandoned = false;  // nobody will read the rest
    std::optional<Error> failure;
    AnswerDeadline answerDeadline;

    // Wakes whoever waits for this stream.
    http::WakeUp signal;
    void notify() { signal.notify(); }
    asio::awaitable<void> wait() { return signal.wait(); }
    void fail(Error error) {
        if (!failure && !ended) failure = std::move(error);
        notify();
    }
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
    using Streams = std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>>;

public:
    explicit Http2Connection(std::unique_ptr<BackendConnection> connection) : connection_(std::move(connection)) {
        nghttp2_session_callbacks* callbacks;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSent);
        nghttp2_option* options;
        nghttp2_option_new(&options);
        // Windows open as the reader takes the body (consume), not on arrival.
        nghttp2_option_set_no_auto_window_update(options, 1);
        // The session gets this object's address for its callbacks, which is why the class cannot
        // be copied. It takes over the contents of callbacks and options, so both are freed right
        // after.
        nghttp2_session_client_new2(&session_, callbacks, this, options);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
    }

    ~Http2Connection() { nghttp2_session_del(session_); }

    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    // Sends the preface and settings and starts reading.
    void start() {
        // Separate from the constructor because shared_from_this() works only once a shared_ptr
        // owns the object.
        std::array settings{nghttp2_settings_entry{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                            nghttp2_settings_entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, streamWindow}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
        // The initial window setting covers streams only. The connection's window starts at 65535
        // bytes and has to be raised by a window update on stream 0.
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connectionWindow);
        asio::co_spawn(connection_->stream.socket().get_executor(), readLoop(shared_from_this()), logUnexpected);
        scheduleWrite();
    }

    const std::string& connectionKey() const { return connection_->connectionKey; }

    bool hasRoom() const {
        return !dead_ && !writeFailure_ && nghttp2_session_check_request_allowed(session_) &&
               streams_.size() < nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    }
    bool isDead() const { return dead_; }
    bool idleLongerThan(Clock::duration timeout, Clock::time_point now) const {
        return streams_.empty() && now - idleSince_ > timeout;
    }

    Result<std::shared_ptr<Http2Stream>> submit(const http::OutboundRequest& request, bool askGzip) {
        // A dead session would queue the request for ever.
        if (dead_ || writeFailure_)
            return std::unexpected(Error(fmt::format("http2: connection to {} is closed", connection_->peer)));
        std::vector<std::pair<std::string, std::string_view>> fields;
        const std::string path = request.url.requestUri();
        fields.emplace_back(":method", request.method);
        fields.emplace_back(":scheme", request.url.scheme);
        fields.emplace_back(":authority", request.host);
        fields.emplace_back(":path", path);
        // An empty User-Agent means "send none".
        if (auto agent = request.headers.get("User-Agent"); !agent.empty()) fields.emplace_back("user-agent", agent);
        for (const auto& field : request.headers)
            if (!isLeftOut(field.name)) fields.emplace_back(lowerCase(field.name), field.value);
        // Te survives only as the one value HTTP/2 allows.
        if (http::hasToken(request.headers.get("Te"), "trailers")) fields.emplace_back("te", "trailers");
        const std::string length = fmt::format_int(request.bodySize()).str();
        if (statesBodyLength(request)) fields.emplace_back("content-length", length);
        if (askGzip) fields.emplace_back("accept-encoding", "gzip");

        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size());
        for (auto& [name, value] : fields)
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                           reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                           NGHTTP2_NV_FLAG_NONE});

        auto stream = std::make_shared<Http2Stream>(connection_->stream.socket().get_executor(), request.answerTimeout);
        stream->bodyToSend = request.body;
        stream->bodyStream = request.bodyStream;
        stream->bodySize = request.bodySize();
        nghttp2_data_provider body{.source = {.ptr = stream.get()}, .read_callback = readBody};
        std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                 stream->bodySize == 0 ? nullptr : &body, stream.get());
        if (id < 0)
            return std::unexpected(Error(fmt::format("http2: cannot send the request: {}", nghttp2_strerror(id))));
        stream->id = id;
        streams_.emplace(id, stream);
        scheduleWrite();
        return stream;
    }

    // The reader took `size` bytes: the backend may send as many more.
    void consume(Http2Stream& stream, std::size_t size) {
        if (dead_ || size == 0) return;
        if (stream.open)
            nghttp2_session_consume(session_, stream.id, size);
        else
            nghttp2_session_consume_connection(session_, size);
        scheduleWrite();
    }

    // Nobody will read the rest of the stream: it is reset if still open,
    // and its unread bytes are given back to the connection's window.
    void abandon(Http2Stream& stream, std::uint32_t errorCode) {
        // Tells onDataChunk to drop data that was already on its way when the reset was queued.
        stream.abandoned = true;
        if (dead_) return;
        if (stream.open) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, errorCode);
        if (!stream.received.empty()) nghttp2_session_consume_connection(session_, stream.received.size());
        // Emptied so that a second call, as from the destructor after a cancel, does not give the
        // same bytes back twice.
        stream.received.clear();
        scheduleWrite();
    }

    // The client left, or the backend took too long to answer: the stream
    // ends with CANCEL and the connection serves on. The failure is set
    // first, since sending the reset closes the stream at once.
    void cancel(Http2Stream& stream, Error why) {
        stream.fail(std::move(why));
        abandon(stream, NGHTTP2_CANCEL);
    }

    // Closes only the socket. The streams fail when readLoop sees its read end and calls fail().
    void close() { connection_->stream.close(); }

private:
    static Http2Connection& self(void* user) { return *static_cast<Http2Connection*>(user); }
    // Null for frames about the whole connection, such as SETTINGS, and for streams the session no
    // longer knows; callers must test for it.
    static Http2Stream* streamOf(nghttp2_session* session, std::int32_t id) {
        return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void*) {
        if (auto* stream = streamOf(session, frame->hd.stream_id)) {
            stream->answerStarted = true;
            // One stream can bring several header blocks, so what the previous one left must not
            // leak into this one.
            stream->blockStatus = 0;
            stream->block.clear();
        }
        return 0;
    }

    static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                        void*) {
        auto* stream = streamOf(session, frame->hd.stream_id);
        if (!stream) return 0;
        std::string_view fieldName(reinterpret_cast<const char*>(name), nameLength);
        std::string_view fieldValue(reinterpret_cast<const char*>(value), valueLength);
        if (fieldName == ":status") {
            std::from_chars(fieldValue.data(), fieldValue.data() + fieldValue.size(), stream->blockStatus);
        } else if (!fieldName.starts_with(':')) {
            stream->block.add(fieldName, fieldValue);
        }
        return 0;
    }

    static int onFrameReceived(nghttp2_session* session, const nghttp2_frame* frame, void*) {
        auto* stream = streamOf(session, frame->hd.stream_id);
        if (!stream) return 0;
        const bool endsStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (frame->hd.type == NGHTTP2_HEADERS) {
            if (stream->status == 0) stream->answerDeadline.answered();  // an informational head counts
            if (stream->status != 0) {
                stream->trailers = std::move(stream->block);
            } else if (stream->blockStatus / 100 == 1) {
                stream->informational.emplace_back(stream->blockStatus, std::move(stream->block));
            } else {
                stream->status = stream->blockStatus;
                stream->headers = std::move(stream->block);
                stream->headersEndedStream = endsStream;
            }
            stream->block.clear();
        } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
            // A reset is the backend's answer, not a sign of a stale
            // connection, unless it says the request was never processed.
            if (frame->rst_stream.error_code != NGHTTP2_REFUSED_STREAM) stream->answerStarted = true;
            stream->resetByBackend = true;
            return 0;
        } else if (frame->hd.type != NGHTTP2_DATA) {
            return 0;
        }
        if (endsStream) stream->ended = true;
        stream->notify();
        return 0;
    }

    static int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t length, void*) {
        auto* stream = streamOf(session, id);
        if (!stream) return 0;
        if (stream->abandoned) {
            // No reader will take these bytes, so they are given back to the windows at once.
            nghttp2_session_consume(session, id, length);
            return 0;
        }
        // Flow control bounds this buffer, because the window reopens only when consume() reports
        // bytes as taken.
        stream->received.append(reinterpret_cast<const char*>(data), length);
        stream->notify();
        return 0;
    }

    static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t errorCode, void* user) {
        auto& connection = self(user);
        auto found = connection.streams_.find(id);
        if (found == connection.streams_.end()) return 0;
        auto stream = std::move(found->second);
        connection.streams_.erase(found);
        if (connection.streams_.empty()) connection.idleSince_ = Clock::now();
        stream->open = false;
        // Sent by the backend, or the session's own for a stream past the
        // last one a GOAWAY named or one it could not open after a GOAWAY.
        stream->refused = errorCode == NGHTTP2_REFUSED_STREAM;
        const std::string& peer = connection.connection_->peer;
        const char* reason = nghttp2_http2_strerror(errorCode);
        // Closed by the backend's reset, or by this side on a protocol fault.
        if (stream->resetByBackend)
            stream->fail(Error(fmt::format("http2: stream reset by {}: {}", peer, reason)));
        else
            stream->fail(Error(fmt::format("http2: stream to {} closed: {}", peer, reason)));
        return 0;
    }

    static int onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto* stream = streamOf(session, frame->hd.stream_id);
        if (!stream) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS) stream->requestStarted = true;
        // The deadline lives in the stream, which outlives neither its
        // connection nor the pointers the abort holds.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            auto& connection = self(user);
            stream->answerDeadline.requestSent(connection.connection_->stream, [&connection, stream] {
                connection.cancel(*stream, stream->answerDeadline.error());
            });
        }
        return 0;
    }

    static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length, std::uint32_t* flags,
                            nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<Http2Stream*>(source->ptr);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, stream.bodySize - stream.bodySent));
        if (stream.bodyStream) {
            auto copied = stream.bodyStream->copyAt(stream.bodySent, {reinterpret_cast<char*>(out), n});
            if (!copied || *copied != n) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        } else {
            std::copy_n(stream.bodyToSend.data() + stream.bodySent, n, out);
        }
        stream.bodySent += n;
        if (stream.bodySent == stream.bodySize) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    // One writer at a time; it runs while the session has frames to send.
    void scheduleWrite() {
        if (writing_ || dead_ || writeFailure_ || !nghttp2_session_want_write(session_)) return;
        writing_ = true;
        asio::co_spawn(connection_->stream.socket().get_executor(), writeLoop(shared_from_this()), logUnexpected);
    }

    static asio::awaitable<void> writeLoop(std::shared_ptr<Http2Connection> self) {
        while (!self->dead_) {
            self->outbox_.clear();
            while (self->outbox_.size() < maxWriteBytes) {
                const std::uint8_t* data = nullptr;
                ssize_t n = nghttp2_session_mem_send(self->session_, &data);
                if (n < 0) {
                    self->fail(Error(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(n)))));
                    break;
                }
                if (n == 0) break;
                self->outbox_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (self->outbox_.empty() || self->dead_) break;
            std::array buffers{asio::const_buffer(self->outbox_.data(), self->outbox_.size())};
            auto [ec, written] = co_await self->connection_->stream.writeAll(buffers);
            if (ec && !self->dead_) {
                // The reader ends the connection: what the backend sent before
                // it closed, such as a GOAWAY telling which streams it left
                // unprocessed, is still to be read.
                self->writeFailure_ = ioError("write", self->connection_->peer, ec);
                self->connection_->stream.shutdownSend();
                break;
            }
        }
        self->writing_ = false;
        self->endIfFinished();
    }

    // No read timeout: an idle connection waits here until the backend or
    // the idle sweep closes it.
    static asio::awaitable<void> readLoop(std::shared_ptr<Http2Connection> self) {
        std::vector<char> buffer(readPieceSize);
        while (!self->dead_) {
            auto [ec, n] = co_await self->connection_->stream.readSome(asio::buffer(buffer));
            // Failed meanwhile: the session's streams are no longer ours to fill.
            if (self->dead_) break;
            if (ec) {
                self->fail(self->writeFailure_.value_or(
                    isEndOfStream(ec) ? Error(fmt::format("read tcp {}: http2 connection closed by the backend",
                                                          self->connection_->peer),
                                              ec)
                                      : ioError("read", self->connection_->peer, ec)));
                break;
            }
            auto consumed =
                nghttp2_session_mem_recv(self->session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
            if (consumed < 0) {
                self->fail(Error(fmt::format("http2: protocol error from {}: {}", self->connection_->peer,
                                             nghttp2_strerror(static_cast<int>(consumed)))));
                break;
            }
            self->scheduleWrite();
            self->endIfFinished();
        }
    }

    // After a GOAWAY and its last stream there is nothing more to say: the
    // connection closes at once rather than waiting for the backend to.
    void endIfFinished() {
        if (!dead_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
            fail(Error(fmt::format("http2: connection to {} ended", connection_->peer)));
    }

    // Ends the connection: every open stream fails with `error`.
    void fail(Error error) {
        // Both loops can report the same broken connection; the first error counts and later ones
        // are dropped.
        if (dead_) return;
        dead_ = true;
        close();
        // The map is emptied before the streams are told, so none of them can be looked up or
        // counted as open any more.
        for (auto& [id, stream] : std::exchange(streams_, {})) {
            stream->open = false;
            stream->fail(error);
        }
    }

    std::unique_ptr<BackendConnection> connection_;
    nghttp2_session* session_ = nullptr;
    // Open streams by id; a stream's shared state also lives in its response.
    Streams streams_;
    std::string outbox_;
    bool writing_ = false;
    std::optional<Error> writeFailure_;  // set when a write failed; the reader ends the connection
    bool dead_ = false;
    // Starts at creation, so a connection that never gets a request expires too.
    Clock::time_point idleSince_ = Clock::now();
};

namespace {

// The final response on one stream; its body is read as DATA arrives.
class Http2Response final : public http::BackendResponse {
public:
    Http2Response(std::shared_ptr<Http2Connection> connection, std::shared_ptr<Http2Stream> stream, bool headRequest,
                  http::ClientGone* clientGone)
        : connection_(std::move(connection)),
          stream_(std::move(stream)),
          guard_(clientGone, [this] { connection_->cancel(*stream_, canceledError()); }) {
        status = stream_->status;
        headers = std::move(stream_->headers);
        announcedTrailers = trailerNames(headers);
        headers.remove("Trailer");
        if (status == 204 || status == 304)
            contentLength = 0;
        else if (auto length = parseLength(headers.get("Content-Length")))
            contentLength = *length;
        else if (stream_->headersEndedStream && !headRequest)
            contentLength = 0;
    }

    ~Http2Response() override {
        // The guard goes first, so that a client leaving now cannot cancel a stream that is being
        // given up.
        guard_.reset();
        // An open stream is reset. A closed one with unread bytes needs the call too, because
        // those bytes still occupy the connection's window.
        if (stream_->open || !stream_->received.empty()) connection_->abandon(*stream_, NGHTTP2_CANCEL);
    }

    asio::awaitable<Result<std::string_view>> read() override {
        for (;;) {
            // Bytes come before the failure, so what arrived ahead of a reset still reaches the
            // reader.
            if (!stream_->received.empty()) {
                piece_.clear();
                // Swapping avoids a copy and leaves piece_'s old storage for the next DATA. The
                // returned view holds until the next read.
                std::swap(piece_, stream_->received);
                connection_->consume(*stream_, piece_.size());
                co_return std::string_view(piece_);
            }
            if (stream_->failure) co_return std::unexpected(*stream_->failure);
            if (stream_->ended) {
                trailers = std::move(stream_->trailers);
                guard_.reset();
                co_return std::string_view{};
            }
            co_await stream_->wait();
        }
    }

private:
    std::shared_ptr<Http2Connection> connection_;
    std::shared_ptr<Http2Stream> stream_;
    ClientGoneGuard guard_;
    std::string piece_;  // the piece handed out last, kept until the next read
};

}  // namespace

asio::awaitable<std::shared_ptr<Http2Connection>> Http2Connections::find(const std::string& key,
                                                                         http::ClientGone* clientGone, int resends) {
    for (;;) {
        const auto now = Clock::now();
        sweep(now);
        auto found = backends_.find(key);
        if (found == backends_.end()) co_return nullptr;
        Backend& backend = found->second;
        backend.lastAsked = now;
        for (auto& connection : backend.connections)
            if (connection->hasRoom()) co_return connection;
        if (backend.dialsUnderWay == 0 || backend.speaksHttp1 || clientLeft(clientGone)) co_return nullptr;

        // The entry stays while it has waiters (sweep keeps it), so the
        // reference is still good after the wait.
        asio::steady_timer dialEnded(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        auto& waiting = backend.waitingForDial;
        auto sentLessOften =
            std::ranges::find_if(waiting, [&](const Backend::Waiter& w) { return w.resends < resends; });
        waiting.insert(sentLessOften, {&dialEnded, resends});
        {
            ClientGoneGuard guard(clientGone, [&dialEnded] { dialEnded.cancel(); });
            co_await dialEnded.async_wait(asTuple);
        }
        std::erase_if(waiting, [&](const Backend::Waiter& w) { return w.dialEnded == &dialEnded; });
    }
}

Http2Connections::PendingDial::PendingDial(Http2Connections& connections, std::string key)
    : connections_(connections), key_(std::move(key)) {
    auto& backend = connections_.backends_[key_];
    ++backend.dialsUnderWay;
    backend.lastAsked = Clock::now();
}

Http2Connections::PendingDial::~PendingDial() {
    auto& backend = connections_.backends_[key_];
    --backend.dialsUnderWay;
    for (auto& waiter : backend.waitingForDial) waiter.dialEnded->cancel();
}

// Remembered in the entry until adopt() clears it or the entry is swept, so later requests do not
// queue behind each other's dials.
void Http2Connections::PendingDial::choseHttp1() { connections_.backends_[key_].speaksHttp1 = true; }

// Starts HTTP/2 on a fresh connection and lists it under its key for find(). The shared_ptr comes
// first, because start() hands copies of it to the loops.
std::shared_ptr<Http2Connection> Http2Connections::adopt(std::unique_ptr<BackendConnection> connection) {
    auto shared = std::make_shared<Http2Connection>(std::move(connection));
    shared->start();
    auto& backend = backends_[shared->connectionKey()];
    backend.speaksHttp1 = false;
    backend.connections.push_back(shared);
    return shared;
}

void Http2Connections::sweep(Clock::time_point now) {
    // find() calls this for each request, so the walk over all backends is held to once a second.
    if (now < nextSweep_) return;
    nextSweep_ = now + std::chrono::seconds(1);
    const auto timeout = IdleLimits{}.timeout;
    for (auto& [key, backend] : backends_)
        std::erase_if(backend.connections, [&](const std::shared_ptr<Http2Connection>& connection) {
            bool expired = connection->idleLongerThan(timeout, now);
            // Closing makes the pending read of readLoop end, which releases the loop's own
            // reference; erasing alone would leave the connection open.
            if (expired) connection->close();
            return expired || connection->isDead();
        });
    // An entry without connections is kept for the timeout, since it also remembers whether the
    // backend chose HTTP/1. Dials under way and waiters keep it longer, as they rely on it.
    std::erase_if(backends_, [&](const auto& entry) {
        const Backend& backend = entry.second;
        return backend.connections.empty() && backend.dialsUnderWay == 0 && backend.waitingForDial.empty() &&
               now - backend.lastAsked > timeout;
    });
}

// Closing the sockets ends the read loops, which fail the streams still open; the connections
// themselves go when their last holder does.
void Http2Connections::shutdown() {
    for (auto& [key, backend] : backends_)
        for (auto& connection : backend.connections) connection->close();
    backends_.clear();
}

asio::awaitable<ExchangeResult> exchangeHttp2(std::shared_ptr<Http2Connection> connection,
                                              http::OutboundRequest& request, bool askGzip) {
    // Frames are filled without waiting, so a body still arriving is received first.
    if (request.bodyStream) {
        if (auto received = co_await request.bodyStream->readRest(); !received)
            co_return std::unexpected(AttemptFailure{.error = std::move(received.error())});
    }
    auto submitted = connection->submit(request, askGzip);
    if (!submitted) co_return std::unexpected(AttemptFailure{.error = submitted.error()});
    auto stream = std::move(*submitted);
    ClientGoneGuard guard(request.clientGone, [&] { connection->cancel(*stream, canceledError()); });
    for (;;) {
        while (!stream->informational.empty()) {
            auto [code, headers] = std::move(stream->informational.front());
            stream->informational.pop_front();
            if (request.informational) co_await request.informational->informational(code, headers);
        }
        if (stream->status != 0) break;
        if (stream->failure)
            co_return std::unexpected(AttemptFailure{.error = *stream->failure,
                                                     .requestWritten = stream->requestStarted,
                                                     .answerStarted = stream->answerStarted,
                                                     .refused = stream->refused,
                                                     .timedOut = stream->answerDeadline.expired()});
        co_await stream->wait();
    }
    guard.reset();  // the response takes over watching the client
    co_return std::make_unique<Http2Response>(std::move(connection), std::move(stream), request.method == "HEAD",
                                              request.clientGone);
}

}  // namespace junction::outbound
