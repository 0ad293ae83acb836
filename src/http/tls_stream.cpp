#include "http/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/read_buffers.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// The most plaintext one TLS record carries.
constexpr std::size_t recordPayload = 16 * 1024;

bool isRetry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

// ---- The socket under OpenSSL ----------------------------------------------
// A BIO of our own instead of OpenSSL's socket BIO, which writes with
// write(2): ours sends with MSG_NOSIGNAL, so that a client that has gone
// costs EPIPE and never SIGPIPE, whatever the process does with the signal;
// and during a long write it gathers records for one system call.

int TlsStream::bioRead(BIO* bio, char* into, int size) {
    auto& wire = *static_cast<Wire*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    auto n = ::recv(wire.descriptor, into, static_cast<std::size_t>(size), 0);
    if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    if (n < 0 && isRetry(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

int TlsStream::bioWrite(BIO* bio, const char* from, int size) {
    auto& wire = *static_cast<Wire*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!wire.gathered) {
        auto n = ::send(wire.descriptor, from, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (n < 0 && isRetry(errno)) BIO_set_retry_write(bio);
        return static_cast<int>(n);
    }
    auto bytes = static_cast<std::size_t>(size);
    auto fits = [&] { return wire.gatheredBytes + bytes <= ReadBuffers::bufferSize; };
    if (!fits() && !sendGathered(wire)) return -1;
    if (!fits()) {
        BIO_set_retry_write(bio);  // the socket is full
        return -1;
    }
    std::copy_n(from, bytes, wire.gathered + wire.gatheredBytes);
    wire.gatheredBytes += bytes;
    return size;
}

long TlsStream::bioControl(BIO* bio, int command, long, void*) {
    switch (command) {
    // Gathered records leave by the end of the write that gathers them.
    case BIO_CTRL_FLUSH: return 1;
    // How OpenSSL tells an end of input from a failed read.
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default: return 0;
    }
}

const BIO_METHOD* TlsStream::bioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "client socket");
        if (!m) throw std::bad_alloc();
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_ctrl(m, bioControl);
        return m;
    }();
    return method;
}

bool TlsStream::sendGathered(Wire& wire) {
    std::size_t sent = 0;
    while (sent < wire.gatheredBytes) {
        auto n = ::send(wire.descriptor, wire.gathered + sent, wire.gatheredBytes - sent, MSG_NOSIGNAL);
        if (n < 0 && !isRetry(errno)) return false;
        if (n < 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (sent == 0) return true;
    std::copy(wire.gathered + sent, wire.gathered + wire.gatheredBytes, wire.gathered);
    wire.gatheredBytes -= sent;
    return true;
}

// ----------------------------------------------------------------------------

void TlsStream::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

TlsStream::TlsStream(next_layer_type socket, SSL_CTX* context)
    : socket_(std::move(socket)), wire_{.descriptor = socket_.native_handle()}, ssl_(SSL_new(context)) {
    BIO* bio = ssl_ ? BIO_new(bioMethod()) : nullptr;
    if (!bio) throw std::bad_alloc();
    // OpenSSL's reads and writes must not block the worker.
    boost::system::error_code ignored;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
    BIO_set_data(bio, &wire_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    // Record buffers are taken for a record and given back after it. A
    // write returns once a record has gone, and may be retried from another
    // address (asynchronous writers may copy their bytes). Read-ahead takes
    // what the socket holds in one call, not a record's header and body in two.
    SSL_set_mode(ssl_.get(),
                 SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_accept_state(ssl_.get());
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)), wire_(other.wire_), ssl_(std::move(other.ssl_)), failure_(other.failure_) {
    if (ssl_) BIO_set_data(SSL_get_rbio(ssl_.get()), &wire_);
}

TlsStream::~TlsStream() = default;

// With read-ahead, records that arrived behind the one being read wait in
// OpenSSL's buffer, opened or not: SSL_pending() would miss the latter.
bool TlsStream::holdsInput() const { return SSL_has_pending(ssl_.get()) == 1; }

bool TlsStream::inputEnded() {
    if (failure_) return true;
    char byte;
    std::size_t n = 0;
    int result = SSL_peek_ex(ssl_.get(), &byte, 1, &n);
    // Data, or only part of a record so far: the client is still there.
    return result != 1 && outcome(result, 0).wait == Wait::none;
}

// The thread's error queue is not cleared before every call, as OpenSSL
// asks for SSL_get_error() to be reliable: on a small read or write that
// costs a sixth of OpenSSL's own work. The queue matters only once a call
// has failed; whether the socket would block is told by our BIO's retry
// flags, and an end of input by the shutdown state, which is what
// SSL_get_error() reads once the queue is empty. What a failure elsewhere
// on the thread left in it can only mislabel a failure of ours.
TlsStream::Step TlsStream::outcome(int result, std::size_t bytes) {
    if (result == 1) return {Wait::none, {}, bytes};
    int systemError = errno;
    SSL* ssl = ssl_.get();
    BIO* bio = SSL_get_rbio(ssl);
    int want = SSL_want(ssl);
    if ((want == SSL_READING || want == SSL_WRITING) && BIO_should_retry(bio))
        return {BIO_should_read(bio) ? Wait::readable : Wait::writable};
    if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) return {Wait::none, asio::error::eof};  // the client's close_notify
    if (SSL_get_error(ssl, result) == SSL_ERROR_SYSCALL) {
        failure_ = systemError != 0 ? error_code(systemError, boost::system::system_category())
                                    : error_code(asio::error::eof);
    } else {
        unsigned long error = ERR_get_error();
        // Most clients close without a close_notify; what they sent is whole all the same.
        if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            failure_ = asio::error::eof;
        else if (error != 0)
            failure_ = error_code(static_cast<int>(error), asio::error::get_ssl_category());
        else
            failure_ = make_error_code(boost::system::errc::protocol_error);
    }
    ERR_clear_error();  // so that what is left there is never ours
    return {Wait::none, failure_};
}

TlsStream::Step TlsStream::tryRead(asio::mutable_buffer buffer) {
    if (failure_ || buffer.size() == 0) return {Wait::none, failure_};
    std::size_t n = 0;
    int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
    return outcome(result, n);
}

TlsStream::Step TlsStream::tryWrite(asio::const_buffer buffer) {
    if (failure_ || buffer.size() == 0) return {Wait::none, failure_};
    std::size_t n = 0;
    int result = SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
    return outcome(result, n);
}

TlsStream::Step TlsStream::tryHandshake() {
    if (failure_) return {Wait::none, failure_};
    return outcome(SSL_do_handshake(ssl_.get()), 0);
}

TlsStream::Step TlsStream::tryShutdown() {
    // No close_notify after a failure, nor to a client that left without one.
    if (failure_) return {};
    int result = SSL_shutdown(ssl_.get());
    // 0: our close_notify has gone; the next call waits for the client's.
    if (result == 0) result = SSL_shutdown(ssl_.get());
    auto step = outcome(result, 0);
    if (step.ec == asio::error::eof) step.ec = {};  // the client closed, with or without its close_notify
    return step;
}

template <class Attempt>
asio::awaitable<IoResult> TlsStream::drive(Attempt attempt) {
    for (;;) {
        Step step = attempt();
        if (step.wait == Wait::none) co_return IoResult{step.ec, step.bytes};
        auto [ec] = co_await socket_.async_wait(waitFor(step.wait), noThrow);
        if (ec) co_return IoResult{ec, 0};
    }
}

asio::awaitable<IoResult> TlsStream::handshake() {
    return drive([this] { return tryHandshake(); });
}

asio::awaitable<IoResult> TlsStream::readSome(asio::mutable_buffer buffer) {
    return drive([this, buffer] { return tryRead(buffer); });
}

asio::awaitable<IoResult> TlsStream::shutdown() {
    return drive([this] { return tryShutdown(); });
}

// Each record costs a system call and its own framing, so a head and a
// small body go out together: pieces smaller than a record are joined, in
// a read buffer borrowed for the write, until a record is full. The records
// of a write longer than one are gathered in another such buffer and leave
// as it fills, and at the end.
asio::awaitable<IoResult> TlsStream::writeAll(std::span<const asio::const_buffer> buffers) {
    auto& lender = ReadBuffers::of(asio::query(socket_.get_executor(), asio::execution::context));
    decltype(lender.take()) joined, gathered;
    if (asio::buffer_size(buffers) > recordPayload && !failure_) {
        gathered = lender.take();
        wire_.gathered = gathered.get();
    }
    std::size_t written = 0;
    error_code ec;
    auto isEmpty = [](const asio::const_buffer& b) { return b.size() == 0; };
    for (std::size_t i = 0, offset = 0; i < buffers.size() && !ec;) {
        asio::const_buffer record = buffers[i] + offset;
        if (record.size() >= recordPayload || std::all_of(buffers.begin() + i + 1, buffers.end(), isEmpty)) {
            ++i;
            offset = 0;
        } else {
            if (!joined) joined = lender.take();
            std::size_t size = 0;
            for (; i < buffers.size() && size < recordPayload; ++i, offset = 0) {
                auto piece = buffers[i] + offset;
                std::size_t taken = std::min(piece.size(), recordPayload - size);
                std::copy_n(static_cast<const char*>(piece.data()), taken, joined.get() + size);
                size += taken;
                if (taken < piece.size()) {
                    offset += taken;
                    break;
                }
            }
            record = asio::buffer(joined.get(), size);
        }
        for (std::size_t sent = 0; sent < record.size() && !ec;) {
            std::size_t n = 0;
            std::tie(ec, n) = co_await drive([this, rest = record + sent] { return tryWrite(rest); });
            sent += n;
            written += n;
        }
    }
    if (gathered) {
        while (!ec && wire_.gatheredBytes > 0) {
            if (!sendGathered(wire_))
                ec = failure_ = error_code(errno, boost::system::system_category());
            else if (wire_.gatheredBytes > 0)
                std::tie(ec) = co_await socket_.async_wait(next_layer_type::wait_write, noThrow);
        }
        wire_.gathered = nullptr;
        wire_.gatheredBytes = 0;
        lender.give(std::move(gathered));
    }
    if (joined) lender.give(std::move(joined));
    co_return IoResult{ec, written};
}

}  // namespace junction::http
