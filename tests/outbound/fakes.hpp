#pragma once
// Test fixtures: blocking fake servers on 127.0.0.1, each connection served
// by a scripted session on its own thread, and a helper that runs one
// exchange through a transport on a local io_context.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "forward/forward.hpp"
#include "http/round_tripper.hpp"

namespace junction::outbound::fakes {

// One accepted connection as a fake server sees it.
class Peer {
public:
    Peer(int fd, std::function<void(std::string)> record) : fd_(fd), record_(std::move(record)) {}

    // Reads one request head and its Content-Length body; none at EOF.
    std::optional<std::string> readRequest() {
        std::size_t headEnd;
        while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        std::size_t total = headEnd + 4 + contentLength(pending_.substr(0, headEnd));
        while (pending_.size() < total)
            if (!fill()) return std::nullopt;
        std::string request = pending_.substr(0, total);
        pending_.erase(0, total);
        record_(request);
        return request;
    }

    // Reads exactly n bytes (for binary handshakes); none at EOF.
    std::optional<std::string> readBytes(std::size_t n) {
        while (pending_.size() < n)
            if (!fill()) return std::nullopt;
        std::string bytes = pending_.substr(0, n);
        pending_.erase(0, n);
        return bytes;
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void close() { ::shutdown(fd_, SHUT_RDWR); }
    int fd() const { return fd_; }

private:
    static std::size_t contentLength(const std::string& head) {
        for (std::string name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
            if (auto at = head.find(name); at != std::string::npos) return std::stoul(head.substr(at + name.size()));
        return 0;
    }

    bool fill() {
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::function<void(std::string)> record_;
    std::string pending_;
};

// Listens on 127.0.0.1 (port chosen by the system) and runs `session` for
// every accepted connection. Records every request head read through Peer.
class FakeServer {
public:
    using Session = std::function<void(Peer&)>;

    explicit FakeServer(Session session) : session_(std::move(session)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 64) != 0)
            throw std::runtime_error("fake server: bind failed");
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~FakeServer() {
        ::shutdown(listenFd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // ends sessions blocked in a read
        }
        for (auto& thread : sessions_) thread.join();
        for (int fd : fds_) ::close(fd);
        ::close(listenFd_);
    }

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view path = "/") const { return "http://" + hostPort() + std::string(path); }
    int accepted() const { return accepted_; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) return;
            ++accepted_;
            std::lock_guard lock(mutex_);
            fds_.push_back(fd);
            sessions_.emplace_back([this, fd] {
                Peer peer(fd, [this](std::string request) {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(std::move(request));
                });
                session_(peer);
                ::shutdown(fd, SHUT_RDWR);
            });
        }
    }

    Session session_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;  // guards requests_ and fds_
    std::vector<std::string> requests_;
    std::vector<int> fds_;
};

// A 200 answer with `body`, framed by Content-Length.
inline std::string okResponse(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Answers every request on a connection with `response`, keeping it open.
inline FakeServer::Session answerEvery(std::string response) {
    return [response](Peer& peer) {
        while (peer.readRequest()) peer.send(response);
    };
}

// Runs a coroutine to its end on `context`; fails the test when it does not
// finish within a generous bound (a hang, never a speed goal). Returns as
// soon as the coroutine ends, even while other work (such as the reader of a
// shared HTTP/2 connection) stays pending on the context.
template <class T>
T runToEnd(boost::asio::io_context& context, boost::asio::awaitable<T> work) {
    std::optional<T> result;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            T value = co_await std::move(work);
            result.emplace(std::move(value));
        },
        [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends early when the context runs out of work, e.g. after an exception.
    while (!result && context.run_one_until(deadline) != 0) {
    }
    if (!result) throw std::runtime_error("exchange did not finish");
    return std::move(*result);
}

// A whole exchange as a test sees it.
struct Fetched {
    int status = 0;
    http::HeaderMap headers;
    std::int64_t contentLength = -1;
    std::string body;
    std::vector<std::string> pieces;
    http::HeaderMap trailers;
    std::vector<std::string> announcedTrailers;
};

inline boost::asio::awaitable<Result<Fetched>> fetch(http::RoundTripper& transport, http::OutboundRequest& request) {
    auto response = co_await forward::send(transport, request);
    if (!response) co_return std::unexpected(response.error());
    Fetched fetched{
        .status = (*response)->status, .headers = (*response)->headers, .contentLength = (*response)->contentLength};
    for (;;) {
        auto piece = co_await (*response)->read();
        if (!piece) co_return std::unexpected(piece.error());
        if (piece->empty()) break;
        fetched.pieces.emplace_back(*piece);
        fetched.body += *piece;
    }
    fetched.trailers = (*response)->trailers;
    fetched.announcedTrailers = (*response)->announcedTrailers;
    co_return fetched;
}

}  // namespace junction::outbound::fakes
