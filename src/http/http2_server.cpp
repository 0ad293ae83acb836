#include "http/http2_server.hpp"

#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "http/access_log.hpp"
#include "http/body_rules.hpp"
#include "http/parking.hpp"
#include "http/read_buffers.hpp"
#include "http/socket_io.hpp"
#include "http/tls_stream.hpp"
#include "http/tunnel_end.hpp"
#include "http/wake_up.hpp"
#include "http/worker.hpp"
#include "log/logger.hpp"
#include "metrics/counters.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// Streams one connection may have open at once; the client is told, and
// nghttp2 refuses the stream beyond (REFUSED_STREAM).
constexpr std::uint32_t maxConcurrentStreams = 100;
// A request's header list, counted as RFC 9113 §6.5.2 does (name, value and
// 32 per field); past it the request is answered 431 and no more of it is
// kept. The decoder's table stays at its default 4 KiB.
constexpr std::size_t maxHeaderListBytes = 64 * 1024;
// CONTINUATION frames after one HEADERS frame; more end the connection.
constexpr std::size_t maxContinuations = 8;
// Request body a stream may have received and not yet handed to its
// handler; over all streams, the connection's window bounds it.
constexpr std::int32_t streamWindow = 256 * 1024;
constexpr std::int32_t connectionWindow = 1024 * 1024;
// Response body a stream copies and holds for a client that has not opened
// its window for it. A write that would hold more waits until the client
// has taken its bytes from where they lie: a handler relaying a backend's
// answer then reads no more of it, and the stream holds nothing but the
// piece the handler read last.
constexpr std::size_t maxPendingBytes = 32 * 1024;
// Below this the head waits for more of the body, as on HTTP/1: a response
// complete within it goes out with its Content-Length in one write.
constexpr std::size_t headWaitBytes = 4096;
// Frames gathered into one write at most; more are sent by the next write.
constexpr std::size_t maxWriteBytes = 64 * 1024;
// Streams a client may reset before their answer is done, beyond those it
// has been answered: a connection that opens and resets streams faster
// than they are answered makes work for nothing (the rapid reset attack).
constexpr int resetAllowance = 2 * maxConcurrentStreams;
// What is read and dropped of a body its handler left unread before the
// stream is reset instead; the same bound applies to the client's input
// after the session has ended, while waiting for it to close in turn.
constexpr std::size_t maxDiscardBytes = 256 * 1024;
// Every frame begins with a header of this size.
constexpr std::uint64_t frameHeaderBytes = 9;

// The connection under a session, whatever its stream type.
class Transport {
public:
    virtual ~Transport() = default;
    virtual tcp::socket& socket() = 0;
    // Returns once a read would find input, where the stream can tell; a
    // session waiting for input then holds no buffer.
    virtual asio::awaitable<void> waitReadable() = 0;
    virtual asio::awaitable<IoResult> readSome(asio::mutable_buffer into) = 0;
    virtual asio::awaitable<IoResult> writeAll(asio::const_buffer bytes) = 0;
};

class PlainTransport final : public Transport {
public:
    explicit PlainTransport(tcp::socket& socket) : socket_(socket) {}
    tcp::socket& socket() override { return socket_; }
    asio::awaitable<void> waitReadable() override { co_await socket_.async_wait(tcp::socket::wait_read, noThrow); }
    asio::awaitable<IoResult> readSome(asio::mutable_buffer into) override {
        co_return co_await readReady(socket_, into);
    }
    asio::awaitable<IoResult> writeAll(asio::const_buffer bytes) override {
        std::array buffers{bytes};
        co_return co_await http::writeAll(socket_, buffers);
    }

private:
    tcp::socket& socket_;
};

// A TLS stream may hold input the socket no longer shows: then there is no
// wait. Otherwise a read before the wait would almost always find nothing,
// and cost a system call.
class TlsTransport final : public Transport {
public:
    explicit TlsTransport(TlsStream& stream) : stream_(stream) {}
    tcp::socket& socket() override { return stream_.next_layer(); }
    asio::awaitable<void> waitReadable() override {
        if (!stream_.holdsInput()) co_await stream_.next_layer().async_wait(tcp::socket::wait_read, noThrow);
    }
    asio::awaitable<IoResult> readSome(asio::mutable_buffer into) override { return stream_.readSome(into); }
    asio::awaitable<IoResult> writeAll(asio::const_buffer bytes) override {
        std::array buffers{bytes};
        co_return co_await stream_.writeAll(buffers);
    }

private:
    TlsStream& stream_;
};

PlainTransport transportOf(tcp::socket& socket) { return PlainTransport(socket); }
TlsTransport transportOf(TlsStream& stream) { return TlsTransport(stream); }

// Each token character in lower case; 0 for the characters a header name
// may not hold.
const auto lowerTokenChars = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        char ch = static_cast<char>(c);
        if (isToken(std::string_view(&ch, 1)))
            table[c] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 'a' - 'A') : ch;
    }
    return table;
}();

// Fields that describe one HTTP/1 connection: HTTP/2 forbids them (RFC
// 9113 §8.2.2). `name` is in lower case.
bool isConnectionSpecific(std::string_view name) {
    switch (name.size()) {
    case 7: return name == "upgrade";
    case 10: return name == "connection" || name == "keep-alive";
    case 16: return name == "proxy-connection";
    case 17: return name == "transfer-encoding";
    default: return false;
    }
}

// A header block as nghttp2 takes it: lower-case names, values without line
// breaks or the white space around them, which a client would take for a
// malformed response. Fields HTTP/2 cannot carry are left out. A block keeps
// its memory from one fill to the next: once warm, it costs no allocation.
class HeaderBlock {
public:
    // A block that nghttp2 copies as it is submitted, so that one per thread
    // serves them all: this thread's, holding `status` (0: none, as in
    // trailers) and `fields` until the next call.
    static const HeaderBlock& copied(int status, const HeaderMap& fields = {}) {
        thread_local HeaderBlock block;
        block.fill(status, fields, NGHTTP2_NV_FLAG_NONE);
        return block;
    }
    // Holds `status` and `fields`, which nghttp2 reads from here when it
    // writes the frame: the block must stay as it is until the frame has
    // gone out, or its stream is closed.
    void fillUncopied(int status, const HeaderMap& fields) {
        fill(status, fields, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
    }

    const nghttp2_nv* data() const { return fields_.data(); }
    std::size_t size() const { return fields_.size(); }
    std::size_t bytes() const { return text_.size(); }

private:
    static bool breaksLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }
    static bool blankOrBreak(char c) { return c == ' ' || c == '\t' || breaksLine(c); }

    // Names and values are written one after the other into text_, sized
    // for all of them first so that it moves no more.
    void fill(int status, const HeaderMap& fields, std::uint8_t flags) {
        flags_ = flags;
        constexpr std::string_view statusName = ":status";
        std::size_t room = statusName.size() + std::numeric_limits<int>::digits10 + 2;
        for (const auto& field : fields) room += field.name.size() + field.value.size();
        if (text_.size() < room) text_.resize(room);
        fields_.clear();
        char* out = text_.data();
        if (status != 0) {
            auto digits = fmt::format_int(status);
            char* value = std::copy(statusName.begin(), statusName.end(), out);
            out = std::copy(digits.data(), digits.data() + digits.size(), value);
            point(text_.data(), statusName.size(), value, digits.size());
        }
        for (const auto& field : fields) {
            char* name = out;
            bool token = !field.name.empty();
            for (char c : field.name) token &= (*out++ = lowerTokenChars[static_cast<unsigned char>(c)]) != 0;
            if (!token || isConnectionSpecific({name, field.name.size()})) {
                out = name;
                continue;
            }
            std::string_view value = field.value;
            while (!value.empty() && blankOrBreak(value.front())) value.remove_prefix(1);
            while (!value.empty() && blankOrBreak(value.back())) value.remove_suffix(1);
            char* valueStart = out;
            for (char c : value) *out++ = breaksLine(c) ? ' ' : c;
            point(name, field.name.size(), valueStart, value.size());
        }
    }
    void point(char* name, std::size_t nameLength, char* value, std::size_t valueLength) {
        fields_.push_back({reinterpret_cast<std::uint8_t*>(name), reinterpret_cast<std::uint8_t*>(value), nameLength,
                           valueLength, flags_});
    }

    std::string text_;
    std::vector<nghttp2_nv> fields_;
    std::uint8_t flags_ = NGHTTP2_NV_FLAG_NONE;
};

// nghttp2 allocates several blocks for every stream (its state, frames, the
// copy of a header block): they come from the thread's recycled blocks, as
// the program's own do (frame_memory.cpp), instead of malloc's shared bins.
void* allocate(std::size_t size) { return ::operator new(size, std::nothrow); }

nghttp2_mem recycledMemory() {
    return {
        .mem_user_data = nullptr,
        .malloc = [](std::size_t size, void*) { return allocate(size); },
        .free = [](void* block, void*) { ::operator delete(block); },
        .calloc = [](std::size_t count, std::size_t size, void*) -> void* {
            if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
            void* block = allocate(count * size);
            if (block) std::memset(block, 0, count * size);
            return block;
        },
        .realloc = [](void* block, std::size_t size, void*) -> void* {
            void* moved = allocate(size);
            if (moved && block) {
                std::memcpy(moved, block, std::min(size, ::malloc_usable_size(block)));
                ::operator delete(block);
            }
            return moved;
        },
    };
}

void logUnexpected(std::string_view what, std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::printf("http2: {} ended by an unexpected error: {}", what, e.what());
    }
}

class Session;
struct IncomingStream;

// A stream's request and response fields. Strings and field lists keep
// their memory when they are cleared, so the fields of a stream that has
// ended serve the next one on the same thread: once warm, a request's head
// and its response's allocate nothing. They go when the worker falls quiet
// (releaseSpareStreamFields).
struct StreamFields {
    Request request;
    HeaderMap header, finalHeader, trailers;
    std::string authority, hostField, cookies;
    // The response's head as nghttp2 sends it: the fields live until the
    // stream is closed, by when its frame has gone out or been dropped.
    HeaderBlock head;

    // Fields kept for the next stream; those of a stream that held more are dropped.
    static constexpr std::size_t maxKeptBytes = 16 * 1024;
    std::size_t bytes() const {
        std::size_t total = request.target.size() + authority.size() + hostField.size() + cookies.size() + head.bytes();
        for (const HeaderMap* map : {&request.headers, &header, &finalHeader, &trailers})
            for (const auto& field : *map) total += field.name.size() + field.value.size();
        return total;
    }
    void clear() {
        request.reset();
        for (HeaderMap* map : {&header, &finalHeader, &trailers}) map->clear();
        authority.clear();
        hostField.clear();
        cookies.clear();
    }
};

// This thread's spare fields, at most maxSpareFields of them.
constexpr std::size_t maxSpareFields = 256;
thread_local std::vector<std::unique_ptr<StreamFields>> spareFields;

// Gives a stream's fields back to the spares when the stream ends.
struct GiveBackFields {
    void operator()(StreamFields* fields) const {
        std::unique_ptr<StreamFields> owned(fields);
        if (spareFields.size() >= maxSpareFields || fields->bytes() > StreamFields::maxKeptBytes) return;
        fields->clear();
        spareFields.push_back(std::move(owned));
    }
};
using FieldsOfStream = std::unique_ptr<StreamFields, GiveBackFields>;

FieldsOfStream takeFields() {
    if (spareFields.empty()) return FieldsOfStream(new StreamFields);
    FieldsOfStream fields(spareFields.back().release());
    spareFields.pop_back();
    return fields;
}

// The response writer of one stream. Its head waits like that of an HTTP/1
// response; its body is handed to nghttp2 as the client's flow-control
// window allows (maxPendingBytes).
class StreamResponse final : public ResponseWriter {
public:
    StreamResponse(IncomingStream& stream, StreamFields& fields)
        : stream_(stream),
          header_(fields.header),
          finalHeader_(fields.finalHeader),
          trailers_(fields.trailers),
          head_(fields.head) {}

    HeaderMap& header() override { return header_; }
    asio::awaitable<void> writeHeader(int code) override;
    asio::awaitable<Result<void>> write(std::string_view bytes) override;
    asio::awaitable<Result<void>> flush() override;
    void setTrailer(std::string_view name, std::string_view value) override { trailers_.set(name, value); }
    void abort() override { aborted_ = true; }
    // A stream cannot be taken over: HTTP/2 offers no protocol switch here.
    asio::awaitable<std::unique_ptr<TunnelEnd>> switchProtocols() override { co_return nullptr; }
    int finalStatus() const override { return status_ != 0 ? status_ : aborted_ ? 0 : 200; }

    bool headSent() const { return headSubmitted_; }
    // Sends what is left once the handler has returned.
    void finish();
    // nghttp2's data source: copies what is pending into a DATA frame.
    ssize_t fill(std::uint8_t* out, std::size_t length, std::uint32_t* flags);

private:
    std::optional<Error> unusable() const;
    void chooseStatus(int code);
    void submitHead();
    std::size_t pendingBytes() const { return pending_.size() - pendingTaken_; }
    bool bodyWaiting() const { return pendingBytes() > 0 || !lent_.empty(); }

    IncomingStream& stream_;
    HeaderMap& header_;       // what the handler is filling
    HeaderMap& finalHeader_;  // taken from header_ when the final status is chosen
    HeaderMap& trailers_;
    HeaderBlock& head_;
    int status_ = 0;  // 0 until the final status is chosen
    bool headSubmitted_ = false;
    bool ended_ = false;  // the handler has returned: no more body comes
    bool aborted_ = false;
    std::int64_t declaredLength_ = -1;  // the handler's Content-Length, or -1
    std::int64_t written_ = 0;          // body bytes accepted from the handler
    std::string pending_;               // body bytes not yet taken by nghttp2, from pendingTaken_ on
    std::size_t pendingTaken_ = 0;
    std::string_view lent_;  // the bytes of a write waiting for the client, after pending_
};

// One stream the client opened: its request, where the request's body comes
// from, and the response. It lives until its handler has returned and the
// stream is closed.
struct IncomingStream final : public BodySource {
    IncomingStream(Session& owner, std::int32_t streamId, asio::io_context& context)
        : session(owner),
          id(streamId),
          fields(takeFields()),
          request(fields->request),
          response(*this, *fields),
          authority(fields->authority),
          hostField(fields->hostField),
          cookies(fields->cookies),
          context_(context) {}

    asio::awaitable<Result<std::string_view>> receive(BodyStore& store) override;
    bool finished() const override { return bodyEnded && received.empty(); }

    // Wakes the handler waiting for body bytes or for room.
    void notify() {
        if (signal) signal->notify();
    }
    asio::awaitable<void> wait() {
        if (!signal) signal.emplace(context_.get_executor());
        return signal->wait();
    }

    Session& session;
    const std::int32_t id;
    FieldsOfStream fields;
    Request& request;
    StreamResponse response;
    ClientGone clientGone;

    // The request's header block as it arrives.
    std::size_t headerListBytes = 0;
    bool headerListTooLarge = false;
    std::string &authority, &hostField, &cookies;

    // The request body.
    std::int64_t statedLength = -1;  // its Content-Length; -1 when not stated
    std::string received;            // arrived and not yet handed to the handler
    std::string piece;               // handed out last, kept until the next receive()
    std::uint64_t bodyBytes = 0;     // handed to the handler
    std::uint64_t arrivedBytes = 0;  // every DATA byte, those dropped included
    bool bodyEnded = false;
    bool continueAsked = false;  // Expect: 100-continue, not yet answered

    bool requested = false;  // the request's head is whole
    bool handlerStarted = false;
    std::optional<metrics::RequestInFlight> inFlight;  // while the handler runs
    bool handlerDone = false;
    bool closed = false;       // no frame goes either way any more
    bool answered = false;     // the response's last frame went out
    bool restRefused = false;  // told to send no more of its body
    Clock::time_point started;
    std::uint64_t bytesIn = 0, bytesOut = 0;  // frames of the stream, their headers included

    // Made for the first wait: most streams never wait, and a notify()
    // nobody waits for is lost anyway.
    std::optional<WakeUp> signal;
    asio::io_context& context_;
};

// One client connection speaking HTTP/2: nghttp2's server session fed from a
// read loop, a writer that sends what the session has to say once per turn
// of the event loop, and a task per stream running the handler, started
// once nghttp2 has returned from the input that completed its request (no
// handler calls into nghttp2 from one of its callbacks). Everything runs on
// the worker's thread. No time bound applies, as on HTTP/1: an idle connection costs its
// socket, a pending wait and the session's state, and is closed when the
// process drains or runs short of descriptors.
class Session final : public std::enable_shared_from_this<Session>, public SharedConnection {
public:
    Session(Transport& transport, Worker& worker, std::shared_ptr<const Handler> handler, std::string remoteAddr)
        : transport_(transport),
          worker_(worker),
          handler_(std::move(handler)),
          remoteAddr_(std::move(remoteAddr)),
          spot_(worker, transport.socket(), *this),
          writeWanted_(worker.context.get_executor()),
          allDone_(worker.context.get_executor()) {
        nghttp2_session_callbacks* callbacks;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, onBeginFrame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSent);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
        nghttp2_option* options;
        nghttp2_option_new(&options);
        // Windows open as handlers take the body, not as it arrives.
        nghttp2_option_set_no_auto_window_update(options, 1);
        nghttp2_option_set_max_continuations(options, maxContinuations);
        nghttp2_mem memory = recycledMemory();
        nghttp2_session_server_new3(&session_, callbacks, this, options, &memory);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
    }
    ~Session() { nghttp2_session_del(session_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    asio::awaitable<void> run(std::string_view alreadyRead);

    // What streams ask of their connection.
    bool open(const IncomingStream& stream) const { return !dead_ && !stream.closed; }
    void submitHead(IncomingStream& stream, const HeaderBlock& head, bool withBody);
    void submitInformational(IncomingStream& stream, const HeaderBlock& head);
    void submitTrailers(IncomingStream& stream, const HeaderMap& trailers);
    void resume(IncomingStream& stream);
    void reset(IncomingStream& stream, std::uint32_t errorCode);
    void consume(IncomingStream& stream, std::size_t bytes);
    std::uint64_t maxBodySize() const { return worker_.maxBodySize; }
    void scheduleWrite();

    // The process drains or runs short of descriptors.
    bool closeIfIdle() override;

private:
    static Session& self(void* user) { return *static_cast<Session*>(user); }
    // The open stream `id`, if any: nghttp2's user data, looked up once for
    // the callbacks of one stream in a row.
    IncomingStream* streamOf(std::int32_t id) {
        if (lastStream_ && lastStream_->id == id) return lastStream_;
        auto* stream = static_cast<IncomingStream*>(nghttp2_session_get_stream_user_data(session_, id));
        if (stream) lastStream_ = stream;
        return stream;
    }
    static int onBeginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user);
    static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user);
    static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength, std::uint8_t flags,
                        void* user);
    static int onFrameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user);
    static int onDataChunk(nghttp2_session* session, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t length, void* user);
    static int onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user);
    static int onStreamClose(nghttp2_session* session, std::int32_t id, std::uint32_t errorCode, void* user);

    bool receive(std::string_view bytes);
    void start(IncomingStream& stream);
    asio::awaitable<void> answer(IncomingStream& stream);
    void handlerReturned(IncomingStream& stream);
    void retire(IncomingStream& stream);
    void resetBeforeAnswer();
    void dropRestOfBody(IncomingStream& stream);
    void goAway();
    static asio::awaitable<void> writer(std::shared_ptr<Session> self);
    void end();
    asio::awaitable<void> linger();

    Transport& transport_;
    Worker& worker_;
    std::shared_ptr<const Handler> handler_;
    std::string remoteAddr_;
    ParkingSpot spot_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<IncomingStream>> streams_;
    IncomingStream* lastStream_ = nullptr;  // see streamOf()
    int handlersRunning_ = 0;
    int resetsLeft_ = resetAllowance;
    std::vector<std::int32_t> requested_;  // streams whose request head the last input completed
    bool goingAway_ = false;
    bool inputEnded_ = false;
    bool dead_ = false;  // no more I/O: input ended or failed, a write failed, or the session is over
    std::string outbox_;
    bool writerWaiting_ = false;
    bool writerDone_ = false;
    WakeUp writeWanted_;  // wakes the waiting writer
    WakeUp allDone_;      // once the writer and the last handler are done
};

// --- the response ---

std::optional<Error> StreamResponse::unusable() const {
    if (aborted_) return Error("response aborted");
    if (!stream_.session.open(stream_)) return Error("http2: stream closed by the client");
    return std::nullopt;
}

void StreamResponse::chooseStatus(int code) {
    status_ = code;
    std::swap(finalHeader_, header_);
    header_.clear();
    declaredLength_ = declaredLengthOf(finalHeader_);
}

asio::awaitable<void> StreamResponse::writeHeader(int code) {
    if (status_ != 0 || unusable()) co_return;
    if (code >= 100 && code < 200 && code != 101) {
        stream_.session.submitInformational(stream_, HeaderBlock::copied(code, header_));
        header_.clear();
        co_return;
    }
    chooseStatus(code);
}

asio::awaitable<Result<void>> StreamResponse::write(std::string_view bytes) {
    if (auto error = unusable()) co_return std::unexpected(*error);
    if (status_ == 0) chooseStatus(200);
    if (auto refused = admitBody(status_, declaredLength_, written_, bytes.size())) co_return std::unexpected(*refused);
    if (stream_.request.method == "HEAD") co_return ok();
    bool copied = pendingBytes() + bytes.size() <= maxPendingBytes;
    if (copied)
        pending_.append(bytes);
    else
        lent_ = bytes;
    if (headSubmitted_)
        stream_.session.resume(stream_);
    else if (!copied || pendingBytes() > headWaitBytes)
        submitHead();
    if (copied) co_return ok();
    while (!lent_.empty() && !unusable()) co_await stream_.wait();
    lent_ = {};
    if (auto error = unusable()) co_return std::unexpected(*error);
    co_return ok();
}

asio::awaitable<Result<void>> StreamResponse::flush() {
    if (auto error = unusable()) co_return std::unexpected(*error);
    if (status_ == 0) chooseStatus(200);
    if (headSubmitted_)
        stream_.session.resume(stream_);
    else
        submitHead();
    co_return ok();
}

void StreamResponse::submitHead() {
    headSubmitted_ = true;
    bool withBody =
        bodyAllowed(status_) && stream_.request.method != "HEAD" && (!ended_ || bodyWaiting() || !trailers_.empty());
    head_.fillUncopied(status_, finalHeader_);
    stream_.session.submitHead(stream_, head_, withBody);
}

void StreamResponse::finish() {
    if (!stream_.session.open(stream_)) return;
    if (aborted_) return stream_.session.reset(stream_, NGHTTP2_INTERNAL_ERROR);
    if (status_ == 0) chooseStatus(200);
    ended_ = true;
    if (headSubmitted_) {
        stream_.session.resume(stream_);
    } else {
        bool headRequest = stream_.request.method == "HEAD";
        if (declaredLength_ < 0 && bodyAllowed(status_) && !finalHeader_.has("Trailer") &&
            (!headRequest || written_ > 0)) {
            declaredLength_ = written_;
            finalHeader_.set("Content-Length", fmt::format_int(written_).str());
        }
        submitHead();
    }
    // Ending the stream short of its Content-Length would be malformed.
    if (declaredLength_ >= 0 && written_ < declaredLength_ && stream_.request.method != "HEAD")
        stream_.session.reset(stream_, NGHTTP2_INTERNAL_ERROR);
}

ssize_t StreamResponse::fill(std::uint8_t* out, std::size_t length, std::uint32_t* flags) {
    std::size_t n = std::min(length, pendingBytes());
    std::memcpy(out, pending_.data() + pendingTaken_, n);
    pendingTaken_ += n;
    if (pendingBytes() == 0) {
        // A stream that waits for its next piece keeps no buffer.
        std::string().swap(pending_);
        pendingTaken_ = 0;
        std::size_t fromLent = std::min(length - n, lent_.size());
        if (fromLent > 0) std::memcpy(out + n, lent_.data(), fromLent);  // lent_ may be empty and null
        lent_.remove_prefix(fromLent);
        n += fromLent;
        if (fromLent > 0 && lent_.empty()) stream_.notify();
    }
    if (bodyWaiting() || !ended_) return n > 0 ? static_cast<ssize_t>(n) : ssize_t{NGHTTP2_ERR_DEFERRED};
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!trailers_.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        stream_.session.submitTrailers(stream_, trailers_);
    }
    return static_cast<ssize_t>(n);
}

// --- the request body ---

asio::awaitable<Result<std::string_view>> IncomingStream::receive(BodyStore& store) {
    if (std::exchange(continueAsked, false) && !response.headSent() && session.open(*this))
        session.submitInformational(*this, HeaderBlock::copied(100));
    for (;;) {
        if (!received.empty()) {
            piece.clear();
            std::swap(piece, received);
            session.consume(*this, piece.size());
            bodyBytes += piece.size();
            if (bodyBytes > session.maxBodySize()) co_return std::unexpected(bodyTooLarge());
            if (auto stored = store.append(piece); !stored) co_return std::unexpected(std::move(stored.error()));
            co_return std::string_view(piece);
        }
        if (bodyEnded) co_return std::string_view{};
        if (!session.open(*this)) co_return std::unexpected(Error("http2: stream closed by the client"));
        co_await wait();
    }
}

// --- the session ---

asio::awaitable<void> Session::run(std::string_view alreadyRead) {
    std::array settings{
        nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxConcurrentStreams},
        nghttp2_settings_entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, streamWindow},
        nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, maxHeaderListBytes},
        // Streams take turns: nghttp2 then keeps no dependency tree to
        // update for every stream and frame.
        nghttp2_settings_entry{NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connectionWindow);
    bool fine = receive(alreadyRead);
    asio::co_spawn(worker_.context, writer(shared_from_this()),
                   [](std::exception_ptr error) { logUnexpected("an HTTP/2 writer", error); });

    auto& buffers = ReadBuffers::of(worker_.context);
    while (fine && !dead_) {
        co_await transport_.waitReadable();
        if (dead_) break;
        // Taken only while bytes go into it: an idle connection holds none.
        auto buffer = buffers.take();
        auto [ec, n] = co_await transport_.readSome(asio::buffer(buffer.get(), ReadBuffers::bufferSize));
        metrics::local().receivedBytes.add(n);
        if (ec || n == 0) {
            inputEnded_ = ec == asio::error::eof || (!ec && n == 0);
            buffers.give(std::move(buffer));
            break;
        }
        fine = receive({buffer.get(), n});
        buffers.give(std::move(buffer));
    }
    end();
    while (handlersRunning_ > 0 || !writerDone_) {
        co_await allDone_.wait();
    }
    co_await linger();
}

// Hands input to nghttp2, which calls back for every frame. False when the
// session must end at once.
bool Session::receive(std::string_view bytes) {
    if (dead_) return false;
    auto consumed =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // A stream reset within the same input is gone already.
    for (std::int32_t id : requested_)
        if (auto found = streams_.find(id); found != streams_.end() && consumed >= 0) start(*found->second);
    requested_.clear();
    scheduleWrite();
    return consumed >= 0;
}

void Session::scheduleWrite() {
    if (std::exchange(writerWaiting_, false)) writeWanted_.notify();
}

// Sends what nghttp2 has to say, gathered into writes of up to
// maxWriteBytes, and waits while it has nothing. Once neither side has
// anything to say (a GOAWAY, and the last stream's answer), the session ends.
asio::awaitable<void> Session::writer(std::shared_ptr<Session> self) {
    Session& s = *self;
    while (!s.dead_) {
        s.outbox_.clear();
        while (s.outbox_.size() < maxWriteBytes) {
            const std::uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(s.session_, &data);
            if (n < 0) s.end();
            if (n <= 0) break;
            s.outbox_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (s.dead_) break;
        if (s.outbox_.empty()) {
            if (!nghttp2_session_want_read(s.session_) && !nghttp2_session_want_write(s.session_)) {
                s.end();
                break;
            }
            std::string().swap(s.outbox_);  // an idle connection holds no buffer
            s.writerWaiting_ = true;
            co_await s.writeWanted_.wait();
            continue;
        }
        auto [ec, written] = co_await s.transport_.writeAll(asio::buffer(s.outbox_));
        metrics::local().sentBytes.add(written);
        if (ec) s.end();
    }
    std::string().swap(s.outbox_);
    s.writerDone_ = true;
    if (s.handlersRunning_ == 0) s.allDone_.notify();
}

// No more I/O: every stream still served is told its client is gone.
void Session::end() {
    if (dead_) return;
    dead_ = true;
    error_code ignored;
    transport_.socket().cancel(ignored);  // wakes the read loop and a writing writer
    scheduleWrite();                      // and a waiting one
    std::vector<IncomingStream*> streams;
    for (auto& [id, stream] : streams_) streams.push_back(stream.get());
    for (IncomingStream* stream : streams) {
        stream->closed = true;
        stream->received.clear();
        stream->notify();
        if (stream->handlerStarted && !stream->handlerDone)
            stream->clientGone.fire();
        else
            retire(*stream);
    }
    if (handlersRunning_ == 0 && writerDone_) allDone_.notify();
}

// Closes our side and reads on, a bounded amount, until the client closes
// too, so that input never read cannot turn into a reset that destroys the
// GOAWAY before the client has read it.
asio::awaitable<void> Session::linger() {
    if (inputEnded_) co_return;
    error_code ignored;
    auto& socket = transport_.socket();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char discard[4096];
    for (std::size_t total = 0; total < maxDiscardBytes;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(discard), noThrow);
        if (ec) break;
        metrics::local().receivedBytes.add(n);
        total += n;
    }
}

bool Session::closeIfIdle() {
    if (dead_) return false;
    if (worker_.draining) goAway();
    if (handlersRunning_ > 0) return false;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    scheduleWrite();
    return true;
}

// Takes no new streams and ends once the open ones are answered.
void Session::goAway() {
    if (std::exchange(goingAway_, true)) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    scheduleWrite();
}

void Session::resetBeforeAnswer() {
    if (--resetsLeft_ >= 0) return;
    log::printf("http2: {} resets streams faster than they are answered; closing its connection", remoteAddr_);
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

void Session::submitHead(IncomingStream& stream, const HeaderBlock& head, bool withBody) {
    if (!open(stream)) return;
    nghttp2_data_provider body{
        .source = {.ptr = &stream.response},
        .read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length, std::uint32_t* flags,
                            nghttp2_data_source* source, void*) -> ssize_t {
            return static_cast<StreamResponse*>(source->ptr)->fill(out, length, flags);
        }};
    nghttp2_submit_response(session_, stream.id, head.data(), head.size(), withBody ? &body : nullptr);
    scheduleWrite();
}

void Session::submitInformational(IncomingStream& stream, const HeaderBlock& head) {
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, head.data(), head.size(), nullptr);
    scheduleWrite();
}

void Session::submitTrailers(IncomingStream& stream, const HeaderMap& trailers) {
    const HeaderBlock& block = HeaderBlock::copied(0, trailers);
    nghttp2_submit_trailer(session_, stream.id, block.data(), block.size());
}

void Session::resume(IncomingStream& stream) {
    if (!open(stream)) return;
    nghttp2_session_resume_data(session_, stream.id);
    scheduleWrite();
}

void Session::reset(IncomingStream& stream, std::uint32_t errorCode) {
    if (!open(stream)) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, errorCode);
    scheduleWrite();
}

void Session::consume(IncomingStream& stream, std::size_t bytes) {
    if (!open(stream)) return;
    nghttp2_session_consume(session_, stream.id, bytes);
    scheduleWrite();
}

int Session::onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    if (auto* stream = self(user).streamOf(hd->stream_id)) stream->bytesIn += hd->length + frameHeaderBytes;
    return 0;
}

int Session::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(user);
    auto stream = std::make_unique<IncomingStream>(s, frame->hd.stream_id, s.worker_.context);
    stream->bytesIn = frame->hd.length + frameHeaderBytes;
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    s.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
}

int Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
    auto* stream = self(user).streamOf(frame->hd.stream_id);
    // Trailers of a request body are not passed on.
    if (!stream || stream->requested || stream->headerListTooLarge) return 0;
    stream->headerListBytes += nameLength + valueLength + 32;
    if (stream->headerListBytes > maxHeaderListBytes) {
        stream->headerListTooLarge = true;
        return 0;
    }
    std::string_view fieldName(reinterpret_cast<const char*>(name), nameLength);
    std::string_view fieldValue(reinterpret_cast<const char*>(value), valueLength);
    Request& request = stream->request;
    if (fieldName == ":method") {
        request.method = fieldValue;
    } else if (fieldName == ":path") {
        request.target = fieldValue;
    } else if (fieldName == ":authority") {
        stream->authority = fieldValue;
    } else if (fieldName.starts_with(':')) {
        // :scheme says nothing the proxy uses.
    } else if (fieldName == "host") {
        stream->hostField = fieldValue;
    } else if (fieldName == "cookie") {
        // One field per cookie is allowed, joined for HTTP/1 (RFC 9113 §8.2.3).
        if (!stream->cookies.empty()) stream->cookies += "; ";
        stream->cookies += fieldValue;
    } else {
        if (fieldName == "content-length") stream->statedLength = parseContentLength(fieldValue);
        request.headers.add(fieldName, fieldValue);
    }
    return 0;
}

int Session::onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* stream = self(user).streamOf(frame->hd.stream_id);
    if (!stream) return 0;
    const bool endsStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
        if (endsStream) stream->bodyEnded = true;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            stream->requested = true;
            self(user).requested_.push_back(stream->id);
        }
        break;
    case NGHTTP2_DATA:
        if (endsStream) stream->bodyEnded = true;
        break;
    case NGHTTP2_RST_STREAM:
        if (stream->requested && !stream->answered) self(user).resetBeforeAnswer();
        break;
    default: return 0;
    }
    stream->notify();
    return 0;
}

int Session::onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t length, void* user) {
    auto* stream = self(user).streamOf(id);
    if (stream) stream->arrivedBytes += length;
    // Nobody will read it: the window opens again at once, up to a point.
    if (!stream || stream->handlerDone) {
        nghttp2_session_consume(session, id, length);
        if (stream && stream->answered && !stream->bodyEnded) self(user).dropRestOfBody(*stream);
        return 0;
    }
    stream->received.append(reinterpret_cast<const char*>(data), length);
    stream->notify();
    return 0;
}

int Session::onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* stream = self(user).streamOf(frame->hd.stream_id);
    if (!stream) return 0;
    stream->bytesOut += frame->hd.length + frameHeaderBytes;
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        return 0;
    auto& s = self(user);
    stream->answered = true;
    s.resetsLeft_ = std::min(s.resetsLeft_ + 1, resetAllowance);
    if (!stream->bodyEnded) s.dropRestOfBody(*stream);
    return 0;
}

// The answer is complete and its handler left part of the body unread: a
// small rest is read and dropped, as on HTTP/1, so that a client still
// sending it sees its stream end normally; past maxDiscardBytes the client is
// told to stop sending (RST_STREAM NO_ERROR, RFC 9113 §8.1).
void Session::dropRestOfBody(IncomingStream& stream) {
    std::uint64_t limit = stream.bodyBytes + maxDiscardBytes;
    bool statedRestTooLong = stream.statedLength >= 0 && static_cast<std::uint64_t>(stream.statedLength) > limit;
    if ((statedRestTooLong || stream.arrivedBytes > limit) && !std::exchange(stream.restRefused, true))
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
}

int Session::onStreamClose(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
    auto& s = self(user);
    auto found = s.streams_.find(id);
    if (found == s.streams_.end()) return 0;
    IncomingStream& stream = *found->second;
    stream.closed = true;
    if (s.lastStream_ == &stream) s.lastStream_ = nullptr;
    // Bytes nobody will read no longer hold the connection's window shut.
    if (!stream.received.empty()) nghttp2_session_consume_connection(session, stream.received.size());
    stream.received.clear();
    stream.notify();
    if (!stream.handlerStarted || stream.handlerDone)
        s.retire(stream);
    else
        stream.clientGone.fire();
    return 0;
}

// The stream's task is its answer alone; what follows runs as the task
// completes, which keeps a stream to one coroutine of its own.
void Session::start(IncomingStream& stream) {
    stream.handlerStarted = true;
    ++handlersRunning_;
    stream.inFlight.emplace();
    worker_.memoryReturn.requestBegins();
    stream.started = Clock::now();
    asio::co_spawn(worker_.context, answer(stream), [self = shared_from_this(), &stream](std::exception_ptr error) {
        logUnexpected("an HTTP/2 stream", error);
        stream.response.finish();
        self->handlerReturned(stream);
    });
}

// The request as HTTP/1 would have brought it, then the server's own
// refusals, then the handler.
asio::awaitable<void> Session::answer(IncomingStream& stream) {
    Request& request = stream.request;
    request.version = 20;
    request.remoteAddr = remoteAddr_;
    request.clientGone = &stream.clientGone;
    // :authority stands for Host (RFC 9113 §8.3.1), which a request may carry instead.
    std::string_view host = stream.authority.empty() ? stream.hostField : stream.authority;
    if (!host.empty()) request.headers.add("Host", host);
    if (!stream.cookies.empty()) request.headers.add("Cookie", stream.cookies);
    // CONNECT names its authority alone.
    if (request.method == "CONNECT") request.target = stream.authority;
    request.body.attach(&stream, stream.bodyEnded ? 0 : stream.statedLength);
    StreamResponse& w = stream.response;

    if (stream.headerListTooLarge) co_return co_await refuse(w, 431, "Request Header Fields Too Large", {});
    if (auto refusal = refusalOf(request))
        co_return co_await refuse(w, refusal->status, refusal->reason, refusal->detail);
    stream.continueAsked = !stream.bodyEnded && request.headers.has("Expect");
    if (stream.statedLength > static_cast<std::int64_t>(worker_.maxBodySize)) co_return co_await bodyTooLargeReply(w);
    if (request.target == "*") {
        if (request.method == "OPTIONS") w.header().set("Content-Length", "0");
        co_return co_await w.writeHeader(request.method == "OPTIONS" ? 200 : 400);
    }
    try {
        co_await (*handler_)(w, request);
    } catch (const std::exception& e) {
        log::printf("http: panic serving {}: {}", remoteAddr_, e.what());
        w.abort();
    }
}

void Session::handlerReturned(IncomingStream& stream) {
    stream.handlerDone = true;
    stream.inFlight.reset();
    --handlersRunning_;
    if (stream.closed) {
        retire(stream);
    } else if (!stream.received.empty()) {
        consume(stream, stream.received.size());
        stream.received.clear();
    }
    if (worker_.draining) goAway();
    if (dead_ && handlersRunning_ == 0 && writerDone_) allDone_.notify();
    scheduleWrite();
}

void Session::retire(IncomingStream& stream) {
    if (stream.handlerStarted && log::accessLogOpen())
        logAccess({stream.request, stream.response.finalStatus(), stream.bytesIn, stream.bytesOut,
                   Clock::now() - stream.started});
    if (lastStream_ == &stream) lastStream_ = nullptr;
    streams_.erase(stream.id);
}

}  // namespace

void releaseSpareStreamFields() { std::vector<std::unique_ptr<StreamFields>>().swap(spareFields); }

template <class Stream>
asio::awaitable<void> serveHttp2(Stream& stream, std::string_view alreadyRead, Worker& worker,
                                 std::shared_ptr<const Handler> handler, std::string remoteAddr) {
    auto transport = transportOf(stream);
    auto session = std::make_shared<Session>(transport, worker, std::move(handler), std::move(remoteAddr));
    co_await session->run(alreadyRead);
}

template asio::awaitable<void> serveHttp2(tcp::socket&, std::string_view, Worker&, std::shared_ptr<const Handler>,
                                          std::string);
template asio::awaitable<void> serveHttp2(TlsStream&, std::string_view, Worker&,
                                          std::shared_ptr<const Handler>, std::string);

}  // namespace junction::http
