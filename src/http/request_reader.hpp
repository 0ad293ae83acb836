#pragma once
// Reads requests off one client connection: the parser and the request it
// fills, borrowed from the worker while a request is in flight (an idle
// connection holds none of them), and a read buffer of the worker's, held
// only while the request is being read. Heads are limited to
// 1 MiB; bodies are parsed into a store, or dropped, as they arrive. A body
// of a stated length that the store keeps in memory is read where the store
// keeps it, the read buffer it came in included.
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include "http/client_stream.hpp"
#include "http/request.hpp"
#include "log/error.hpp"

namespace junction::http {

struct Worker;
struct RequestState;
class ReadBuffers;
class ServerResponse;

class RequestReader {
public:
    RequestReader(Worker& worker, ClientStream stream);
    ~RequestReader();

    enum class Head { request, clientLeft, tooLarge, malformed };

    // Bytes read but not parsed yet: the start of a pipelined request.
    bool buffered() const;
    // Whether the client has finished sending. Remembered because the event
    // loop reports the end of input once: a second read would wait for ever.
    bool inputEnded() const { return inputEnded_; }
    void markInputEnded() { inputEnded_ = true; }

    // Reads the first bytes of the next request into fresh state, waiting
    // for them when they are not there yet. False when the input ended or failed.
    boost::asio::awaitable<bool> readFirstBytes();
    // Whether the bytes read so far could begin the HTTP/2 client preface:
    // a look at the first byte for nearly every HTTP/1 request.
    bool mayBeHttp2Preface() const;
    // Whether the input begins with the whole preface, reading more while
    // what was read is only the start of it.
    boost::asio::awaitable<bool> readsHttp2Preface();
    // Parses the next request's head, reading more as needed.
    boost::asio::awaitable<Head> readHead();
    // Parses body bytes into `store` (dropped when null), reading as needed,
    // until some arrive or the body ends. Returns the bytes when they lie in
    // one piece of the read buffer (valid until the next read), else an
    // empty view. Fails when the client breaks off, sends a malformed body or
    // exceeds `limit` body bytes in all (then with bodyTooLarge()).
    boost::asio::awaitable<Result<std::string_view>> readBodyPiece(BodyStore* store, std::uint64_t limit);
    // Reads and drops the rest of the body, up to `limit` body bytes in all.
    boost::asio::awaitable<Result<void>> discardBody(std::uint64_t limit);
    // The bytes read but not parsed, taken out of the reader: what follows
    // a request whose connection stops speaking HTTP.
    std::string takeBuffered();
    // Gives the borrowed state back to the worker.
    void release();
    // Gives the read buffer back to the worker unless it holds unparsed
    // bytes: the request is read, and its handler may take long.
    void releaseBuffer();

    // The request being read, valid from readHead() until release().
    Request& request();
    ServerResponse& response();
    bool bodyDone() const;
    bool keepAlive() const;
    bool chunked() const;
    std::int64_t declaredLength() const;  // the Content-Length, 0 when none, -1 when chunked
    std::uint64_t bodyBytes() const;
    std::uint64_t requestBytes() const;        // the request's head and body as read, framing included
    std::uint64_t bodyBytesRemaining() const;  // by Content-Length; 0 when chunked or done

private:
    void take();
    boost::asio::awaitable<boost::system::error_code> readMore(std::size_t room = 0);
    boost::system::error_code counted(boost::system::error_code ec, std::size_t n);
    std::size_t keepBodyIn(BodyStore& store);

    Worker& worker_;
    ReadBuffers& buffers_;
    ClientStream stream_;
    std::unique_ptr<RequestState> state_;
    bool inputEnded_ = false;
};

}  // namespace junction::http
