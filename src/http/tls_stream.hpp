#pragma once
// The server's side of a TLS connection from a client, with OpenSSL reading
// and writing the non-blocking socket itself: an operation that would block
// waits for the socket to become readable or writable, then OpenSSL tries
// again. OpenSSL holds a record buffer only while a record is on its way in
// or out (SSL_MODE_RELEASE_BUFFERS), and what gathers records for fewer
// system calls does so only while a write is under way, so an idle
// connection holds no buffer: it costs its SSL object alone.
//
// Two faces. Coroutines for junction's own paths (readSome, writeAll,
// handshake, shutdown), which finish without a trip through the event loop
// when OpenSSL can. And the shape of an Asio AsyncStream, for code written
// against asio::ssl::stream<tcp::socket>: async_read_some, async_write_some,
// async_handshake (a server's, so it takes no handshake type) and
// async_shutdown for any completion token, get_executor, next_layer,
// lowest_layer and native_handle.
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "http/socket_io.hpp"

typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace junction::http {

class TlsStream {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    // Takes over `socket`, a connection accepted from a client (made
    // non-blocking if it is not), to be served with the settings of `context`.
    TlsStream(next_layer_type socket, SSL_CTX* context);
    TlsStream(TlsStream&& other) noexcept;
    TlsStream& operator=(TlsStream&&) = delete;
    ~TlsStream();

    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    executor_type get_executor() { return socket_.get_executor(); }
    SSL* native_handle() { return ssl_.get(); }

    // Records already taken off the socket and not yet read: decrypted
    // bytes, or records still to be opened. A wait for the socket to become
    // readable would not see them.
    bool holdsInput() const;
    // Whether the client has ended its input, with a close_notify or
    // without; looks at what has arrived and never waits. A record of data
    // is opened and kept for the next read.
    bool inputEnded();

    // Completes the handshake.
    boost::asio::awaitable<IoResult> handshake();
    // Reads what is there (one record's worth at most), waiting for it. An
    // end of input, with or without the client's close_notify, is error::eof.
    boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer);
    // Writes all of `buffers` in as few records as their size allows: small
    // pieces are joined into one record, a large one goes from where it is;
    // the records of a long write leave several to a system call.
    boost::asio::awaitable<IoResult> writeAll(std::span<const boost::asio::const_buffer> buffers);
    // Sends our close_notify and waits for the client's, or its end of input.
    boost::asio::awaitable<IoResult> shutdown();

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        auto buffer = firstNonEmpty<boost::asio::mutable_buffer>(buffers);
        return asyncDrive<true>([this, buffer] { return tryRead(buffer); }, std::forward<Token>(token));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        auto buffer = firstNonEmpty<boost::asio::const_buffer>(buffers);
        return asyncDrive<true>([this, buffer] { return tryWrite(buffer); }, std::forward<Token>(token));
    }
    template <class Token>
    auto async_handshake(Token&& token) {
        return asyncDrive<false>([this] { return tryHandshake(); }, std::forward<Token>(token));
    }
    template <class Token>
    auto async_shutdown(Token&& token) {
        return asyncDrive<false>([this] { return tryShutdown(); }, std::forward<Token>(token));
    }

private:
    // What one attempt of an OpenSSL call came to: done, with an error or
    // the bytes it moved, or a wait for the socket before the next attempt.
    enum class Wait { none, readable, writable };
    struct Step {
        Wait wait = Wait::none;
        boost::system::error_code ec;
        std::size_t bytes = 0;
    };
    Step tryRead(boost::asio::mutable_buffer buffer);
    Step tryWrite(boost::asio::const_buffer buffer);
    Step tryHandshake();
    Step tryShutdown();
    // The Step of a call that returned `result` (1 for success).
    Step outcome(int result, std::size_t bytes);
    boost::asio::awaitable<IoResult> writeWhole(boost::asio::const_buffer buffer);
    template <class Attempt>
    boost::asio::awaitable<IoResult> drive(Attempt attempt);

    static next_layer_type::wait_type waitFor(Wait wait) {
        return wait == Wait::readable ? next_layer_type::wait_read : next_layer_type::wait_write;
    }
    template <class Buffer, class Buffers>
    static Buffer firstNonEmpty(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it)
            if (Buffer buffer(*it); buffer.size() > 0) return buffer;
        return Buffer();
    }

    // An Asio operation over the attempts: it waits for the socket between
    // them, and an attempt that succeeds at once completes from the event
    // loop all the same, never inside the call that started it.
    template <bool counted, class Attempt>
    struct Operation {
        TlsStream& stream;
        Attempt attempt;
        enum class Stage { starting, waiting, completing } stage = Stage::starting;
        Step result;

        template <class Self>
        void operator()(Self& self, boost::system::error_code waited = {}) {
            if (stage != Stage::completing) {
                result = waited ? Step{Wait::none, waited, 0} : attempt();
                if (result.wait != Wait::none) {
                    stage = Stage::waiting;
                    return stream.socket_.async_wait(waitFor(result.wait), std::move(self));
                }
                if (stage == Stage::starting) {
                    stage = Stage::completing;
                    return boost::asio::post(std::move(self));
                }
            }
            if constexpr (counted)
                self.complete(result.ec, result.bytes);
            else
                self.complete(result.ec);
        }
    };
    template <bool counted, class Attempt, class Token>
    auto asyncDrive(Attempt attempt, Token&& token) {
        using Signature = std::conditional_t<counted, void(boost::system::error_code, std::size_t),
                                             void(boost::system::error_code)>;
        return boost::asio::async_compose<Token, Signature>(Operation<counted, Attempt>{*this, std::move(attempt)},
                                                            token, socket_);
    }

    struct SslFree {
        void operator()(SSL* ssl) const;
    };

    // What the BIO under OpenSSL works on: the socket, and during a long
    // write the records sealed and not yet sent.
    struct Wire {
        int descriptor = -1;
        char* gathered = nullptr;  // a borrowed read buffer, while records are gathered
        std::size_t gatheredBytes = 0;
    };
    static int bioRead(BIO* bio, char* into, int size);
    static int bioWrite(BIO* bio, const char* from, int size);
    static long bioControl(BIO* bio, int command, long, void*);
    static const BIO_METHOD* bioMethod();
    // Sends what is gathered as far as the socket takes it; false when the
    // socket failed (errno says how).
    static bool sendGathered(Wire& wire);

    next_layer_type socket_;
    Wire wire_;  // the BIO's: a stream that moves points the BIO at its own
    std::unique_ptr<SSL, SslFree> ssl_;
    // Set once the connection has failed or ended without a close_notify:
    // every later operation ends with it, and OpenSSL is not called again.
    boost::system::error_code failure_;
};

}  // namespace junction::http
