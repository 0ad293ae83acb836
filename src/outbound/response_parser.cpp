/*
 * Takes HTTP/1 response bytes off a stream and turns them into a status, header maps and body
 * pieces. ReadBuffer keeps unread bytes in a held buffer while reading and in a string otherwise;
 * a reader calls prepare(), reads, then commit(), and the count the parser used goes back through
 * consume(). readHead() repeats that cycle until the head is complete and leaves what follows it
 * in the buffer. The plain TCP helpers try the socket first and give the buffer up before a wait.
 */
#include "outbound/response_parser.hpp"

#include <cctype>
#include <cstring>

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

namespace junction::outbound {

void ReadBuffer::consume(std::size_t n) {
    if (!storage_) {
        tail_.erase(0, n);
        return;
    }
    begin_ += n;
    // Starting over at the front once all is parsed spares the next prepare() a move and offers it
    // the full capacity.
    if (begin_ == end_) begin_ = end_ = 0;
}

asio::mutable_buffer ReadBuffer::prepare() {
    if (!storage_) {
        // A large head begun may not fit the worker's buffer.
        if (tail_.size() < http::ReadBuffers::bufferSize) {
            storage_ = buffers_.take();
            capacity_ = http::ReadBuffers::bufferSize;
        } else {
            // At least twice bufferSize here, so this buffer is never mistaken for one of the
            // worker's, which are told apart by capacity alone.
            capacity_ = tail_.size() * 2;
            storage_ = http::allocateBytes(capacity_);
        }
        std::memcpy(storage_.get(), tail_.data(), tail_.size());
        begin_ = 0;
        end_ = tail_.size();
        tail_.clear();
    }
    // Slides the unread bytes to the front before judging the room: with begin_ 300 and end_ 1000,
    // 700 bytes move and end_ becomes 700. The ranges may overlap, hence memmove.
    if (begin_ > 0) {
        std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Reached only when unread bytes fill the whole buffer. Without growth the caller would read
    // into an empty buffer, get zero bytes and make no progress.
    if (end_ == capacity_) {
        auto grown = http::allocateBytes(capacity_ * 2);
        std::memcpy(grown.get(), storage_.get(), end_);
        if (capacity_ == http::ReadBuffers::bufferSize) buffers_.give(std::move(storage_));
        storage_ = std::move(grown);
        capacity_ *= 2;
    }
    return asio::buffer(storage_.get() + end_, capacity_ - end_);
}

void ReadBuffer::setAside() {
    if (!storage_) return;
    // Copied out before the buffer goes back, since its next borrower may overwrite it.
    tail_.assign(storage_.get() + begin_, end_ - begin_);
    if (capacity_ == http::ReadBuffers::bufferSize) buffers_.give(std::move(storage_));
    storage_.reset();
    capacity_ = begin_ = end_ = 0;
}

ResponseParser::ResponseParser() {
    eager(false);             // one body piece per put(), so each can be handed out on its own
    body_limit(boost::none);  // bodies are streamed, never held whole
    header_limit(maxHeadBytes);
}

void ResponseParser::on_field_impl(boost::beast::http::field field, BeastView name, BeastView value, error_code&) {
    // Beast reports trailer fields through this same callback, after the head is done.
    auto& fields = is_header_done() ? trailers : headers;
    if (auto canonical = http::canonicalNameOf(static_cast<unsigned>(field)); !canonical.empty())
        fields.addCanonical(canonical, std::string_view(value));
    else
        fields.add(std::string_view(name), std::string_view(value));
}

std::size_t ResponseParser::on_body_impl(BeastView body, error_code&) {
    // A view into the bytes given to put(), not a copy, so it must be taken before the buffer is
    // next prepared or set aside.
    piece_ = body;
    return body.size();
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, BeastView body, error_code&) {
    piece_ = body;
    return body.size();
}

std::string describe(error_code ec) {
    std::string text = ec.message();
    // tolower() is undefined for negative values, which a plain char may hold.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error ioError(std::string_view op, std::string_view peer, error_code ec) {
    return Error(fmt::format("{} tcp {}: {}", op, peer, describe(ec)), ec);
}

std::size_t readAvailable(Stream& stream, ReadBuffer& buffer, error_code& ec) {
    std::size_t n = stream.readNow(buffer.prepare(), ec);
    // On success the buffer stays held, as the caller still has to commit(n).
    if (ec == asio::error::would_block) buffer.setAside();
    return n;
}

bool readAtOnce(Stream& stream, ReadBuffer& buffer, error_code& ec, std::size_t& n) {
    if (!stream.readsAtOnce()) return false;
    // Kept local so that `ec` and `n` stay untouched when the result is false.
    error_code error;
    std::size_t read = readAvailable(stream, buffer, error);
    if (error == asio::error::would_block) return false;
    ec = error;
    n = read;
    return true;
}

asio::awaitable<std::tuple<error_code, std::size_t>> readMore(Stream& stream, ReadBuffer& buffer, bool triedAtOnce) {
    if (!stream.readsAtOnce()) co_return co_await stream.readSome(buffer.prepare());
    // Read before each wait: readiness the event loop saw while nobody
    // waited would not end a wait begun after it. A wait may also end on
    // input already read, so it is read for again.
    for (bool wait = triedAtOnce;; wait = true) {
        // The wait's own result is dropped: a failed or closed socket shows up in the read that
        // follows.
        if (wait) {
            buffer.setAside();
            co_await stream.waitReadable();
        }
        error_code ec;
        std::size_t n = stream.readNow(buffer.prepare(), ec);
        if (ec != asio::error::would_block) co_return std::tuple{ec, n};
    }
}

asio::awaitable<Result<void>> readHead(Stream& stream, ReadBuffer& buffer, ResponseParser& parser,
                                       std::string_view peer, bool& answerStarted) {
    for (;;) {
        // Bytes left from an earlier read may already hold the head, so they are parsed before the
        // socket is touched.
        if (!buffer.empty()) {
            error_code ec;
            buffer.consume(parser.put(asio::buffer(buffer.data()), ec));
            if (parser.is_header_done()) co_return ok();
            // need_more only means the head is still incomplete; what put() did not consume stays
            // in the buffer and is offered again with the next bytes.
            if (ec && ec != boost::beast::http::error::need_more)
                co_return std::unexpected(
                    Error(fmt::format("malformed HTTP response from {}: {}", peer, ec.message()), ec));
        }
        // The usual answer is there already: read without a coroutine of its own.
        error_code ec;
        std::size_t n = 0;
        if (!readAtOnce(stream, buffer, ec, n)) std::tie(ec, n) = co_await readMore(stream, buffer, true);
        if (isEndOfStream(ec))
            co_return std::unexpected(Error(fmt::format("read tcp {}: connection closed {} the response head", peer,
                                                        answerStarted ? "inside" : "before"),
                                            ec));
        if (ec) co_return std::unexpected(ioError("read", peer, ec));
        answerStarted = true;
        buffer.commit(n);
    }
}

}  // namespace junction::outbound
