#pragma once
// A raw client for a server on a loopback port, and the port to serve on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "http/server.hpp"

namespace junction::http {

// A blocking socket connected to 127.0.0.1:`port`, whose every read gives
// up after a few seconds; a failed connection fails the test.
inline int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    return fd;
}

// A blocking client whose every read gives up after a few seconds.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(connectLoopback(port)) {}
    ~RawClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Everything until the server closes (or the read limit passes).
    std::string readToEnd() {
        while (fill()) {
        }
        return std::exchange(input_, {});
    }

    // Reads up to and including `marker`; empty when it never comes.
    std::string readThrough(std::string_view marker) {
        std::size_t found;
        while ((found = input_.find(marker)) == std::string::npos)
            if (!fill()) return {};
        auto text = input_.substr(0, found + marker.size());
        input_.erase(0, found + marker.size());
        return text;
    }

    // One response framed by Content-Length (or without a body).
    std::string readResponse() {
        auto head = readThrough("\r\n\r\n");
        auto at = head.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        while (input_.size() < length)
            if (!fill()) break;
        auto body = input_.substr(0, length);
        input_.erase(0, body.size());
        return head + body;
    }

    // Sends every byte in a segment of its own, so that the server reads
    // the bytes as they come, one at a time.
    void sendByteByByte(std::string_view bytes) {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char byte : bytes) {
            send({&byte, 1});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void stopSending() { ::shutdown(fd_, SHUT_WR); }

    // True when the server has closed the connection.
    bool closedByServer() { return !fill() && input_.empty(); }

private:
    bool fill() {
        char chunk[16384];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        input_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string input_;
};

// A server on a loopback port the system had free a moment ago (a listener
// takes no port 0); another test taking it first makes the next one tried.
inline Result<std::unique_ptr<ListeningSocket>> bindFreeLoopbackPort(Workers& workers) {
    Result<std::unique_ptr<ListeningSocket>> bound = std::unexpected(Error("no free port"));
    for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(probe);
        bound = ListeningSocket::bind(workers, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    }
    return bound;
}

// Serves `handler` on a free loopback port with `workers`, which start; a
// failure to bind or to serve fails the test.
inline std::unique_ptr<ListeningSocket> serveOnFreeLoopbackPort(Workers& workers, Handler handler) {
    auto bound = bindFreeLoopbackPort(workers);
    if (!bound) {
        ADD_FAILURE() << bound.error().message();
        return nullptr;
    }
    (*bound)->start(std::move(handler), [](const Error& e) { ADD_FAILURE() << e.message(); });
    workers.start();
    return std::move(*bound);
}

}  // namespace junction::http
