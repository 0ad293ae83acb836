#pragma once
// The HTTP/1.x server: a set of worker threads, each running its own event
// loop, and listening sockets whose accepted connections are dealt to the
// workers in turn. A connection and every request on it stay on one worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "log/error.hpp"

namespace junction::http {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

struct Worker;
class TlsCredentials;

// The TLS credentials a connection is accepted with, null for plain HTTP;
// asked on the connection's worker for every new connection.
using TlsChoice = std::function<std::shared_ptr<const TlsCredentials>()>;

// One event loop and thread per CPU the process may run on.
class Workers {
public:
    Workers();  // sized from the CPU affinity mask
    explicit Workers(std::size_t count);
    ~Workers();  // stops the loops and joins the threads
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::size_t size() const { return workers_.size(); }
    // The largest request body a client may send (1 GiB unless set); before start().
    void limitBodies(std::uint64_t maxBodySize);
    // Starts the threads; returns at once.
    void start();
    // Queues `task` on every worker's loop, behind what is queued already.
    void runOnEach(const std::function<void()>& task);
    // The same, and waits until every worker has run it (the loops must run).
    void runOnEachAndWait(const std::function<void()>& task);
    // For a graceful stop, once the listening sockets are closed: parked
    // connections close now, the others after their current request, and
    // every response from now on says the connection closes.
    void drain();

    // The worker that takes the next accepted connection (round robin).
    Worker& next();
    Worker& at(std::size_t index) { return *workers_[index]; }

private:
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> nextIndex_{0};
};

struct SocketAndLoop;

// One listening socket (SO_REUSEADDR, never SO_REUSEPORT: a second bind of
// the same port must fail).
class ListeningSocket {
public:
    // Binds at once. Addresses: ":8080" (every interface), "0.0.0.0:8080",
    // "[::1]:8080", "localhost:8080"; the port is a number from 1 to 65535.
    // Errors read like "listen tcp :8080: bind: address already in use" or
    // "listen tcp: address :99999: invalid port".
    static Result<std::unique_ptr<ListeningSocket>> bind(Workers& workers, std::string_view address);
    // What bind() would refuse in the address itself (its form, its port, a
    // name that does not resolve), found without binding.
    static Result<void> checkAddress(std::string_view address);
    ~ListeningSocket();

    std::uint16_t port() const;
    // Accepts and serves, with TLS as `tls` chooses (none: plain HTTP),
    // until accepting fails for good, then calls onFailure once. Returns at once.
    void start(Handler handler, std::function<void(const Error&)> onFailure, TlsChoice tls = {});
    // Closes the listening socket (on the first worker's loop, behind what
    // is queued there): new connections are refused from then on.
    void close();

private:
    explicit ListeningSocket(std::shared_ptr<SocketAndLoop> listening) : listening_(std::move(listening)) {}
    std::shared_ptr<SocketAndLoop> listening_;
};

// Raises the soft limit on open files to the hard limit: every idle client
// holds a descriptor for as long as it likes.
void raiseOpenFileLimit();

}  // namespace junction::http
