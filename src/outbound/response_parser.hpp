#pragma once
// Reading HTTP/1 responses off an outbound stream: a read buffer that lends
// views of its bytes, and Beast's incremental parser driven by callbacks that
// fill our own header maps and hand out body pieces without copying them.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "http/header_map.hpp"
#include "http/read_buffers.hpp"
#include "log/error.hpp"
#include "outbound/stream.hpp"

namespace junction::outbound {

// Bytes read but not yet parsed, in a buffer of the worker's while bytes are
// read into it. Views of data() stay valid until the next prepare() or
// setAside(), which may move the unread bytes.
class ReadBuffer {
public:
    explicit ReadBuffer(http::ReadBuffers& buffers) : buffers_(buffers) {}
    ~ReadBuffer() { setAside(); }
    ReadBuffer(ReadBuffer&&) = default;

    std::string_view data() const {
        return storage_ ? std::string_view(storage_.get() + begin_, end_ - begin_) : std::string_view(tail_);
    }
    bool empty() const { return data().empty(); }
    // The last commit() filled the room the last prepare() offered.
    bool full() const { return storage_ && end_ == capacity_; }
    void consume(std::size_t n);
    // Free space after the unread bytes, in a buffer taken from the worker
    // when none is held, grown when there is no room.
    asio::mutable_buffer prepare();
    void commit(std::size_t n) { end_ += n; }
    // Gives the buffer back while no read is under way; the unread bytes,
    // usually none or the few of a line begun, are kept aside.
    void setAside();

private:
    http::ReadBuffers& buffers_;
    http::Bytes storage_;  // the worker's when of its size, else grown for a large head
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string tail_;  // the unread bytes while no buffer is held
};

class ResponseParser final : public boost::beast::http::basic_parser<false> {
public:
    // A response head may be large (long cookies, many links) but is held
    // whole in memory, so it is bounded.
    static constexpr std::uint32_t maxHeadBytes = 1 << 20;

    ResponseParser();

    int status = 0;
    http::HeaderMap headers;
    http::HeaderMap trailers;

    // The body piece found by the last put(), if any; cleared by taking it.
    bool holdsPiece() const { return !piece_.empty(); }
    std::string_view takePiece() { return std::exchange(piece_, {}); }

private:
    using BeastView = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, BeastView, BeastView, int, error_code&) override {}
    void on_response_impl(int code, BeastView, int, error_code&) override { status = code; }
    void on_field_impl(boost::beast::http::field, BeastView name, BeastView value, error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(BeastView body, error_code&) override;
    void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, BeastView body, error_code&) override;
    void on_finish_impl(error_code&) override {}

    std::string_view piece_;
};

// Reads into `buffer` what a plain TCP stream holds, at once: true when that
// read is done (with `ec` and `n` set), false when there is nothing to read
// yet (the buffer set aside) or the stream is TLS, whose layer decides what
// a read needs.
bool readAtOnce(Stream& stream, ReadBuffer& buffer, error_code& ec, std::size_t& n);

// Reads more into `buffer`: at once when the stream holds input, else
// after waiting for it with the buffer set aside, so that a connection
// waiting for its backend holds none of the worker's buffers.
// `triedAtOnce`: readAtOnce() has just found nothing, so the wait comes first.
asio::awaitable<std::tuple<error_code, std::size_t>> readMore(Stream& stream, ReadBuffer& buffer,
                                                              bool triedAtOnce = false);

// readMore() without the wait, for a stream that readsAtOnce(): would_block,
// with the buffer set aside, when the stream holds nothing yet.
std::size_t readAvailable(Stream& stream, ReadBuffer& buffer, error_code& ec);

// Reads until `parser` has a complete head. `answerStarted` turns true with
// the first byte received. Errors read like "read tcp 10.0.0.1:80: ...".
asio::awaitable<Result<void>> readHead(Stream& stream, ReadBuffer& buffer, ResponseParser& parser,
                                       std::string_view peer, bool& answerStarted);

// "<op> tcp <peer>: <reason>" for a failed read or write.
Error ioError(std::string_view op, std::string_view peer, error_code ec);

// The system's text for an error code, starting lower case ("connection refused").
std::string describe(error_code ec);

}  // namespace junction::outbound
