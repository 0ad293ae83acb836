#pragma once
// A blocking TLS client for a server on a loopback port, OpenSSL over a
// socket of its own, for tests that say exactly what goes on the wire: each
// send is one record, and the client leaves with a close_notify, without
// one, or with one and its connection left open. Every read gives up after
// a few seconds.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "http/loopback_client.hpp"

namespace junction::http {

class TlsLoopbackClient {
public:
    // Connects and completes the handshake, trusting `caFile` alone.
    TlsLoopbackClient(std::uint16_t port, const std::string& caFile) : context_(SSL_CTX_new(TLS_client_method())) {
        std::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to sockets the server may have closed
        SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        fd_ = connectLoopback(port);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) ADD_FAILURE() << "TLS handshake with port " << port;
    }
    ~TlsLoopbackClient() {
        SSL_free(ssl_);
        close();
        SSL_CTX_free(context_);
    }
    TlsLoopbackClient(const TlsLoopbackClient&) = delete;
    TlsLoopbackClient& operator=(const TlsLoopbackClient&) = delete;

    int socket() const { return fd_; }

    // Sends `bytes` as one record.
    void send(std::string_view bytes) {
        if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
            ADD_FAILURE() << "TLS write";
    }
    // Reads until `count` bytes have come, the server has closed or the read limit has passed.
    std::string receive(std::size_t count) {
        std::string bytes;
        char chunk[16384];
        while (bytes.size() < count) {
            int n = SSL_read(ssl_, chunk, static_cast<int>(std::min(sizeof chunk, count - bytes.size())));
            if (n <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    // What one read returns: a record's bytes at most.
    std::string receiveSome() {
        char chunk[65536];
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : std::string();
    }
    // One response framed by Content-Length.
    std::string readResponse() {
        std::string bytes;
        std::size_t end = std::string::npos;
        while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
            auto more = receiveSome();
            if (more.empty()) return bytes;
            bytes += more;
        }
        auto at = bytes.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(bytes.substr(at + 16));
        std::size_t whole = end + 4 + length;
        if (bytes.size() < whole) bytes += receive(whole - bytes.size());
        return bytes;
    }
    // Sends the close_notify and leaves the connection open.
    void sendCloseNotify() { SSL_shutdown(ssl_); }
    // Closes the connection, without a close_notify unless one was sent.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

}  // namespace junction::http
