#pragma once
// The response writer of a server connection. The head of the final response
// waits, with up to writeBufferSize body bytes, until the body outgrows that
// buffer, the handler flushes or the handler ends; then head and bytes leave
// in one gathered write. A response complete within the buffer gets a
// Content-Length; a longer one is framed by the handler's Content-Length,
// else chunked (HTTP/1.1) or by closing the connection (HTTP/1.0).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "http/client_stream.hpp"
#include "http/response_writer.hpp"

namespace junction::http {

struct Request;

// The client connection under a response, for a protocol switch.
class SwitchableConnection {
public:
    // Stops serving HTTP on the connection, which closes once the handler
    // returns, and gives it over as the client's end of a tunnel, holding
    // the bytes read after the request.
    virtual std::unique_ptr<TunnelEnd> handOver() = 0;

protected:
    ~SwitchableConnection() = default;
};

class ServerResponse final : public ResponseWriter {
public:
    static constexpr std::size_t writeBufferSize = 4096;

    // Starts the response to `request` on `stream`, a connection that
    // `connection` can hand over; `keepAlive` is what the client asked for.
    // `stopping` tells whether the process is stopping; it is read when the
    // head is built, so that an answer that starts after the stop says that
    // the connection closes. A writer serves one request at a time and is
    // reused.
    void begin(ClientStream stream, SwitchableConnection& connection, const Request& request, bool keepAlive,
               const bool& stopping);

    HeaderMap& header() override { return header_; }
    boost::asio::awaitable<void> writeHeader(int code) override;
    boost::asio::awaitable<Result<void>> write(std::string_view bytes) override;
    // A final status, and body bytes that fit the buffer, need no wait.
    bool writeHeaderAtOnce(int code) override;
    std::optional<Result<void>> writeAtOnce(std::string_view bytes) override;
    boost::asio::awaitable<Result<void>> flush() override;
    // The bytes leave with what is buffered, without being copied behind it.
    boost::asio::awaitable<Result<void>> writeAndFlush(std::string_view bytes) override;
    void setTrailer(std::string_view name, std::string_view value) override { trailers_.set(name, value); }
    void abort() override { aborted_ = true; }
    boost::asio::awaitable<std::unique_ptr<TunnelEnd>> switchProtocols() override;
    int finalStatus() const override { return status_ != 0 ? status_ : aborted_ ? 0 : 200; }

    bool headSent() const { return headSent_; }
    // Bytes written to the client for this response, informational ones included.
    std::uint64_t bytesSent() const { return bytesSent_; }
    bool aborted() const { return aborted_; }
    // Sends what is left once the handler has returned, as far as the socket
    // takes it at once; `closeAfter` forces a close. False when the rest
    // must be waited for with sendRest().
    bool finishNow(bool closeAfter);
    // Writes what the last write left, waiting for room.
    boost::asio::awaitable<void> sendRest();
    // Whether the connection may serve another request, once the response is finished.
    bool keepsConnection() const;

private:
    enum class Framing { none, length, chunked, untilClose };
    // What a send carries: more of the body, all of it so far as the handler flushes, or its end.
    enum class Send { more, flushed, last };

    void chooseStatus(int code);
    void commit(bool last);
    bool sendNow(std::string_view extra, Send kind);
    std::array<boost::asio::const_buffer, 5> unsent() const;
    void sendEnded(boost::system::error_code ec, std::size_t written);
    Result<void> sent() const;
    boost::asio::awaitable<Result<void>> sentAfterRest();
    static boost::asio::awaitable<Result<void>> settled(Result<void> result) { co_return result; }
    std::optional<Error> unusable() const;
    Error writeFailure() const { return Error::system("write response", failure_); }

    ClientStream stream_;
    SwitchableConnection* connection_ = nullptr;
    const bool* stopping_ = nullptr;
    HeaderMap header_;       // what the handler is filling
    HeaderMap finalHeader_;  // taken from header_ when the final status is chosen
    HeaderMap trailers_;
    int status_ = 0;  // 0 until the final status is chosen
    bool headRequest_ = false;
    bool http10_ = false;
    bool keepAlive_ = true;
    bool closeAfter_ = false;
    bool headSent_ = false;
    bool aborted_ = false;
    bool switched_ = false;  // the connection was handed over
    bool streaming_ = false;  // the body is flushed from its start: the heads' memory goes once sent
    bool announcesTrailers_ = false;  // the head had a Trailer field, once its fields are freed
    Framing framing_ = Framing::none;
    std::int64_t declaredLength_ = -1;  // the handler's Content-Length, or -1
    std::int64_t written_ = 0;          // body bytes accepted from the handler
    std::uint64_t bytesSent_ = 0;       // what left for the client
    std::string head_;                  // the head, built when committed
    std::string pending_;               // body bytes not yet sent
    // The write under way: its pieces are put together again from these
    // when it waits for room, rather than kept for every connection.
    std::array<char, 18> sizeLine_;     // a chunk's size line, before the bytes of the write
    std::uint8_t sizeLineLength_ = 0;
    std::string_view extra_;            // the caller's bytes, after pending_
    std::string chunkEnd_;              // and what follows them
    std::size_t sentAtOnce_ = 0;        // of them all, what the socket took at once
    boost::system::error_code failure_;  // of the first failed write
};

}  // namespace junction::http
