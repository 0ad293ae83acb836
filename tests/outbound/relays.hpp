#pragma once
// Test fixtures that sit between the transport and a fake backend: a TLS
// terminator, an http proxy, a CONNECT tunnel and a SOCKS5 proxy, and the
// test certificate authority of common/test_pki.hpp.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/test_pki.hpp"
#include "outbound/fakes.hpp"

namespace junction::outbound::fakes {

using junction::testing::TestPki;

inline int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways between the peer and `fd` until either side ends.
inline void pipeBytes(Peer& peer, int fd) {
    pollfd fds[2] = {{peer.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    char buffer[16384];
    while (::poll(fds, 2, 10000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }
}

// Terminates TLS with the given certificate and relays the plain bytes to
// 127.0.0.1:`backendPort`. Selects http/1.1 by ALPN when offered, and
// records what each connection offered.
class TlsFront {
public:
    TlsFront(std::pair<std::string, std::string> certificate, int backendPort)
        : context_(SSL_CTX_new(TLS_server_method())),
          server_([this, backendPort](Peer& peer) { relay(peer, backendPort); }) {
        ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to sockets the client may have closed
        SSL_CTX_use_certificate_chain_file(context_, certificate.first.c_str());
        SSL_CTX_use_PrivateKey_file(context_, certificate.second.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_alpn_select_cb(context_, &TlsFront::selectProtocol, this);
    }
    ~TlsFront() { SSL_CTX_free(context_); }  // after server_ has joined its sessions

    int port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }
    // The ALPN offers of the connections so far, in wire form.
    std::vector<std::string> offeredProtocols() const {
        std::lock_guard lock(mutex_);
        return offered_;
    }

private:
    static int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                              unsigned int inLength, void* self) {
        auto& front = *static_cast<TlsFront*>(self);
        {
            std::lock_guard lock(front.mutex_);
            front.offered_.emplace_back(reinterpret_cast<const char*>(in), inLength);
        }
        static const unsigned char http1[] = "\x08http/1.1";
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outLength, http1, sizeof http1 - 1, in, inLength) !=
            OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }

    void relay(Peer& peer, int backendPort) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, peer.fd());
        int backend = SSL_accept(ssl) == 1 ? connectLoopback(backendPort) : -1;
        if (backend >= 0) {
            pollfd fds[2] = {{peer.fd(), POLLIN, 0}, {backend, POLLIN, 0}};
            char buffer[16384];
            bool open = true;
            while (open && (SSL_pending(ssl) > 0 || ::poll(fds, 2, 10000) > 0)) {
                if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                    int n = SSL_read(ssl, buffer, sizeof buffer);
                    open = n > 0 && ::send(backend, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                    fds[0].revents = 0;
                }
                if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                    ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
                    open = n > 0 && SSL_write(ssl, buffer, static_cast<int>(n)) == n;
                    fds[1].revents = 0;
                }
            }
            ::close(backend);
        }
        SSL_free(ssl);
    }

    SSL_CTX* context_;
    mutable std::mutex mutex_;  // guards offered_
    std::vector<std::string> offered_;
    FakeServer server_;
};

// Answers CONNECT with 200 and tunnels to 127.0.0.1 at the requested port;
// answers any other request itself with "proxied" (an http proxy that
// never forwards). Records every request head.
inline FakeServer::Session proxySession() {
    return [](Peer& peer) {
        while (auto request = peer.readRequest()) {
            if (!request->starts_with("CONNECT ")) {
                peer.send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
                continue;
            }
            auto target = request->substr(8, request->find(' ', 8) - 8);
            int fd = connectLoopback(std::stoi(target.substr(target.rfind(':') + 1)));
            if (fd < 0) return peer.send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            peer.send("HTTP/1.1 200 Connection established\r\n\r\n");
            pipeBytes(peer, fd);
            ::close(fd);
            return;
        }
    };
}

// What a SOCKS5 fake was asked for.
struct SocksRequest {
    std::string methods;      // offered authentication methods
    std::string credentials;  // "user:password" when sent
    std::string target;       // "host:port" as requested
};

// A SOCKS5 proxy that accepts user "u" with password "p@ss" when offered
// credentials, and connects every request to 127.0.0.1 at the requested port.
inline FakeServer::Session socksSession(std::mutex& mutex, std::vector<SocksRequest>& log) {
    return [&](Peer& peer) {
        auto lengthPrefixed = [&] {
            auto length = peer.readBytes(1).value_or(std::string(1, '\0'));
            return peer.readBytes(static_cast<unsigned char>(length[0])).value_or("");
        };
        SocksRequest seen;
        if (!peer.readBytes(1)) return;  // version
        seen.methods = lengthPrefixed();
        bool withCredentials = seen.methods.find('\x02') != std::string::npos;
        peer.send(std::string{'\x05', withCredentials ? '\x02' : '\x00'});
        if (withCredentials) {
            peer.readBytes(1);  // sub-negotiation version
            auto user = lengthPrefixed();
            seen.credentials = user + ":" + lengthPrefixed();
            bool accepted = seen.credentials == "u:p@ss";
            peer.send(std::string{'\x01', accepted ? '\x00' : '\x01'});
            if (!accepted) return;
        }
        auto request = peer.readBytes(4).value_or(std::string(4, '\0'));
        std::string host = request[3] == '\x03' ? lengthPrefixed() : "address";
        if (request[3] == '\x01') {
            auto a = peer.readBytes(4).value_or(std::string(4, '\0'));
            host = fmt::format("{}.{}.{}.{}", (unsigned char)a[0], (unsigned char)a[1], (unsigned char)a[2],
                               (unsigned char)a[3]);
        }
        auto portBytes = peer.readBytes(2).value_or(std::string(2, '\0'));
        int port = (static_cast<unsigned char>(portBytes[0]) << 8) | static_cast<unsigned char>(portBytes[1]);
        seen.target = host + ":" + std::to_string(port);
        {
            std::lock_guard lock(mutex);
            log.push_back(seen);
        }
        int fd = connectLoopback(port);
        constexpr char boundAddress[] = "\x00\x01\x7f\x00\x00\x01\x00\x00";
        peer.send(std::string{'\x05', fd < 0 ? '\x05' : '\x00'} + std::string(boundAddress, 8));
        if (fd < 0) return;
        pipeBytes(peer, fd);
        ::close(fd);
    };
}

}  // namespace junction::outbound::fakes
