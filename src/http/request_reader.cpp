#include "http/request_reader.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/http2_server.hpp"
#include "http/read_buffers.hpp"
#include "http/server_response.hpp"
#include "http/tls_stream.hpp"
#include "http/worker.hpp"
#include "metrics/counters.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t maxHeadBytes = 1 << 20;
constexpr std::size_t maxBodyReadBytes = 256 * 1024;

Error bodyReadError(error_code ec) {
    if (ec == asio::error::eof) return Error("unexpected EOF");
    return Error::system("read request body", ec);
}

}  // namespace

// Fills a Request from the parser's callbacks. Body bytes go to `bodyStore`,
// or nowhere when it is null; `piece` spans those of the last put() while
// they lie in one piece.
class RequestParser final : public beast::http::basic_parser<true> {
public:
    explicit RequestParser(Request& request) : request_(request) {
        header_limit(maxHeadBytes);
        body_limit(boost::none);  // bodies are streamed, never held here
    }
    BodyStore* bodyStore = nullptr;
    std::uint64_t bodyBytes = 0;
    std::uint64_t bytesParsed = 0;  // of the request as it came: head, body and chunk framing
    std::string_view piece;
    bool pieceSplit = false;
    bool readsIntoStore = false;  // the rest of the body is read straight into the store's memory
    std::optional<Error> storeFailure;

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
    // refused here, which also catches it beside a Content-Length. HTTP/1.0
    // has no Transfer-Encoding: a 1.0 peer before us would have read the
    // body by Content-Length or up to the close, so any is refused.
    void on_field_impl(beast::http::field field, beast::string_view name, beast::string_view value,
                       error_code& ec) override {
        if (field == beast::http::field::transfer_encoding &&
            (request_.version == 10 || !equalsIgnoreCase(value, "chunked"))) {
            ec = beast::http::error::bad_transfer_encoding;
            return;
        }
        std::string_view fieldValue(value.data(), value.size());
        if (auto canonical = canonicalNameOf(static_cast<unsigned>(field)); !canonical.empty())
            request_.headers.addCanonical(canonical, fieldValue);
        else
            request_.headers.add({name.data(), name.size()}, fieldValue);
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take(beast::string_view body, error_code& ec) {
        std::string_view bytes(body.data(), body.size());
        if (bodyStore) {
            if (auto stored = bodyStore->append(bytes); !stored) {
                storeFailure = std::move(stored.error());
                ec = beast::http::error::body_limit;
                return 0;
            }
        }
        if (piece.empty())
            piece = bytes;
        else if (piece.data() + piece.size() == bytes.data())
            piece = {piece.data(), piece.size() + bytes.size()};
        else
            pieceSplit = true;
        bodyBytes += bytes.size();
        return bytes.size();
    }

    Request& request_;
};

struct RequestState {
    // The worker's while bytes are to be read into it, else none; one of
    // another size is the request's own (a long body or a large head).
    Bytes buffer;
    std::size_t capacity = 0;
    std::size_t start = 0, end = 0;  // [start, end) read but not yet parsed
    bool outgrown = false;           // a buffer of its own was needed: a large head or body
    Request request;
    std::optional<RequestParser> parser;
    ServerResponse response;

    bool buffered() const { return start < end; }
    // Hands bytes to the parser, which takes what it can.
    std::size_t put(asio::const_buffer bytes, error_code& ec) {
        std::size_t taken = parser->put(bytes, ec);
        parser->bytesParsed += taken;
        return taken;
    }
    void parse(error_code& ec) { start += put(unparsed(), ec); }
    asio::mutable_buffer free() { return asio::buffer(buffer.get() + end, capacity - end); }

    // With nothing unparsed: a buffer of at least `room` bytes, the
    // worker's unless the room is larger.
    void provide(ReadBuffers& buffers, std::size_t room) {
        if (buffer && capacity >= room) return;
        drop(buffers);
        if (room <= ReadBuffers::bufferSize) {
            buffer = buffers.take();
            capacity = ReadBuffers::bufferSize;
        } else {
            buffer = allocateBytes(room);
            capacity = room;
            outgrown = true;
        }
    }
    // Keeps the unparsed bytes in a buffer twice as large.
    void grow(ReadBuffers& buffers) {
        auto grown = allocateBytes(capacity * 2);
        std::copy(buffer.get() + start, buffer.get() + end, grown.get());
        end -= start;
        start = 0;
        std::size_t grownCapacity = capacity * 2;
        drop(buffers);
        buffer = std::move(grown);
        capacity = grownCapacity;
        outgrown = true;
    }
    void drop(ReadBuffers& buffers) {
        if (capacity == ReadBuffers::bufferSize) buffers.give(std::move(buffer));
        buffer.reset();
        capacity = 0;
    }
    // The buffer itself, for a body store to keep; nothing is left buffered.
    Bytes handOver(ReadBuffers& buffers) {
        if (capacity == ReadBuffers::bufferSize) buffers.keptByBorrower();
        capacity = start = end = 0;
        return std::move(buffer);
    }
    asio::const_buffer unparsed() const { return asio::buffer(buffer.get() + start, end - start); }
};

RequestStateCache::RequestStateCache() = default;
RequestStateCache::~RequestStateCache() = default;

std::unique_ptr<RequestState> RequestStateCache::take() {
    if (free_.empty()) return std::make_unique<RequestState>();
    auto state = std::move(free_.back());
    free_.pop_back();
    return state;
}

void RequestStateCache::give(std::unique_ptr<RequestState> state) {
    constexpr std::size_t maxFree = 256;
    if (!state->outgrown && free_.size() < maxFree) free_.push_back(std::move(state));
}

void RequestStateCache::clear() { free_.clear(); }

RequestReader::RequestReader(Worker& worker, ClientStream stream)
    : worker_(worker), buffers_(ReadBuffers::of(worker.context)), stream_(stream) {}

RequestReader::~RequestReader() { release(); }

bool RequestReader::buffered() const { return state_ && state_->buffered(); }

// Taken with nothing buffered, so that reading starts at the front. The
// request before is over: a read buffer its body kept goes back first, for
// this read to take again.
void RequestReader::take() {
    if (!state_) state_ = worker_.requestStates.take();
    state_->request.body.reset();
    state_->start = state_->end = 0;
}

void RequestReader::release() {
    if (!state_) return;
    state_->request.body.reset();
    state_->drop(buffers_);
    worker_.requestStates.give(std::move(state_));
}

void RequestReader::releaseBuffer() {
    if (!buffered()) state_->drop(buffers_);
}

asio::awaitable<bool> RequestReader::readFirstBytes() {
    take();
    state_->provide(buffers_, 0);
    // Input is usually known to be there: read it without a trip through
    // the event loop (the TLS layer tries at once too).
    error_code ec;
    std::size_t n = 0;
    if (stream_.tls) {
        std::tie(ec, n) = co_await stream_.tls->readSome(state_->free());
    } else {
        n = stream_.socket->read_some(state_->free(), ec);
        if (ec == asio::error::would_block)
            std::tie(ec, n) = co_await stream_.socket->async_read_some(state_->free(), noThrow);
    }
    state_->end = n;
    metrics::local().receivedBytes.add(n);
    if (ec || n == 0) inputEnded_ = true;
    co_return !ec && n > 0;
}

bool RequestReader::mayBeHttp2Preface() const {
    auto unparsed = state_->unparsed();
    std::string_view read(static_cast<const char*>(unparsed.data()), unparsed.size());
    return http2Preface.starts_with(read.substr(0, http2Preface.size()));
}

asio::awaitable<bool> RequestReader::readsHttp2Preface() {
    while (mayBeHttp2Preface() && state_->end - state_->start < http2Preface.size()) {
        // A client leaving part-way is seen again by readHead().
        auto ec = co_await readMore();
        if (ec) co_return false;
    }
    co_return mayBeHttp2Preface();
}

asio::awaitable<RequestReader::Head> RequestReader::readHead() {
    auto& state = *state_;
    state.request.reset();
    state.parser.emplace(state.request);
    for (;;) {
        if (state.buffered()) {
            error_code ec;
            state.parse(ec);
            if (!ec && state.parser->is_header_done()) co_return Head::request;
            if (ec == beast::http::error::header_limit) co_return Head::tooLarge;
            if (ec && ec != beast::http::error::need_more) co_return Head::malformed;
        }
        if (state.end - state.start > maxHeadBytes) co_return Head::tooLarge;
        // A client leaving in the middle of a head gets no reply, like one leaving between requests.
        if (co_await readMore()) co_return Head::clientLeft;
    }
}

// Reads more bytes after the unparsed ones, moving or growing the buffer
// when it is full (a head may take up to maxHeadBytes). An empty buffer is
// first made `room` bytes large, so that a long body arrives in few reads.
asio::awaitable<error_code> RequestReader::readMore(std::size_t room) {
    if (inputEnded_) co_return asio::error::eof;
    auto& state = *state_;
    if (state.start == state.end) {
        state.start = state.end = 0;
        state.provide(buffers_, room);
    }
    if (state.end == state.capacity) {
        if (state.start > 0) {
            std::copy(state.buffer.get() + state.start, state.buffer.get() + state.end, state.buffer.get());
            state.end -= state.start;
            state.start = 0;
        } else {
            state.grow(buffers_);
        }
    }
    auto [ec, n] = co_await readSome(stream_, state.free());
    state.end += n;
    co_return counted(ec, n);
}

// Nothing read is the end of input.
error_code RequestReader::counted(error_code ec, std::size_t n) {
    if (!ec && n == 0) ec = asio::error::eof;
    inputEnded_ = ec == asio::error::eof;
    metrics::local().receivedBytes.add(n);
    return ec;
}

// A body of a stated length that memory takes is received where the store
// keeps it, so that no byte of it is copied on the way: when it lies in the
// read buffer, all of it or its start with room for the rest, the store
// keeps that buffer; else the store gets memory for it, the bytes already
// read are copied there and the rest is read straight into it. Returns how
// many bytes now lie in the store unparsed.
std::size_t RequestReader::keepBodyIn(BodyStore& store) {
    auto& state = *state_;
    auto& parser = *state.parser;
    auto length = parser.content_length_remaining();
    if (parser.readsIntoStore || parser.bodyBytes > 0 || store.size() > 0 || !length || *length == 0 ||
        *length > BodyStore::memoryLimit)
        return 0;
    parser.readsIntoStore = true;
    const auto bodyLength = static_cast<std::size_t>(*length);
    const std::size_t buffered = state.end - state.start;
    if (buffered == 0 || buffered > bodyLength || state.start + bodyLength > state.capacity) {
        store.reserve(bodyLength);
        return 0;
    }
    const std::size_t offset = state.start;
    ReadBuffers* lender = state.capacity == ReadBuffers::bufferSize ? &buffers_ : nullptr;
    store.adopt(state.handOver(buffers_), offset, bodyLength, lender);
    return buffered;
}

asio::awaitable<Result<std::string_view>> RequestReader::readBodyPiece(BodyStore* store, std::uint64_t limit) {
    auto& state = *state_;
    auto& parser = *state.parser;
    parser.bodyStore = store;
    parser.eager(true);
    std::size_t unparsedInStore = store ? keepBodyIn(*store) : 0;
    while (!parser.is_done()) {
        if (unparsedInStore > 0 || state.buffered()) {
            error_code ec;
            parser.piece = {};
            parser.pieceSplit = false;
            if (unparsedInStore > 0)
                state.put(asio::buffer(store->room().data(), std::exchange(unparsedInStore, 0)), ec);
            else
                state.parse(ec);
            if (parser.storeFailure) co_return std::unexpected(std::move(*parser.storeFailure));
            if (ec && ec != beast::http::error::need_more)
                co_return std::unexpected(Error::system("read request body", ec));
            if (parser.bodyBytes > limit) co_return std::unexpected(bodyTooLarge());
            if (!parser.piece.empty()) co_return parser.pieceSplit ? std::string_view{} : parser.piece;
            if (!ec) continue;
        }
        if (store && parser.readsIntoStore) {
            // Up to the body's end: what follows is the next request's, and
            // belongs in a read buffer.
            releaseBuffer();
            if (inputEnded_) co_return std::unexpected(bodyReadError(asio::error::eof));
            auto into = store->room().first(static_cast<std::size_t>(bodyBytesRemaining()));
            auto [ec, n] = co_await readSome(stream_, asio::buffer(into.data(), into.size()));
            if (auto failed = counted(ec, n)) co_return std::unexpected(bodyReadError(failed));
            unparsedInStore = n;
            continue;
        }
        // A long body is read in large pieces; a buffer grown for it is not kept.
        std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(bodyBytesRemaining(), maxBodyReadBytes));
        if (auto ec = co_await readMore(room)) co_return std::unexpected(bodyReadError(ec));
    }
    co_return std::string_view{};
}

asio::awaitable<Result<void>> RequestReader::discardBody(std::uint64_t limit) {
    while (!bodyDone()) {
        auto piece = co_await readBodyPiece(nullptr, limit);
        if (!piece) co_return std::unexpected(std::move(piece.error()));
    }
    co_return ok();
}

std::string RequestReader::takeBuffered() {
    if (!buffered()) return {};
    std::string bytes(state_->buffer.get() + state_->start, state_->end - state_->start);
    state_->start = state_->end = 0;
    return bytes;
}

Request& RequestReader::request() { return state_->request; }
ServerResponse& RequestReader::response() { return state_->response; }
bool RequestReader::bodyDone() const { return state_->parser->is_done(); }
bool RequestReader::keepAlive() const { return state_->parser->keep_alive(); }
bool RequestReader::chunked() const { return state_->parser->chunked(); }
std::int64_t RequestReader::declaredLength() const {
    if (chunked()) return -1;
    return static_cast<std::int64_t>(state_->parser->content_length().value_or(0));
}
std::uint64_t RequestReader::bodyBytes() const { return state_->parser->bodyBytes; }
std::uint64_t RequestReader::requestBytes() const { return state_->parser->bytesParsed; }
std::uint64_t RequestReader::bodyBytesRemaining() const {
    return state_->parser->content_length_remaining().value_or(0);
}

}  // namespace junction::http
