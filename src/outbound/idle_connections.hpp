#pragma once
// Outbound connections and the keep-alive cache that holds the idle ones.
//
// Each worker (io_context) keeps its own idle connections in an IdleConnections
// service, so taking and returning a connection on the hot path touches no
// lock; the service dies with its io_context, so no socket outlives the
// context it is registered with. Only the limits are process-wide: atomic
// counters shared by every worker's idle connections of one transport.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/header_map.hpp"
#include "http/read_buffers.hpp"
#include "outbound/stream.hpp"

namespace junction::outbound {

using Clock = std::chrono::steady_clock;

struct IdleLimits {
    int total = 200;
    int perHost = 50;
    Clock::duration timeout = std::chrono::seconds(90);
};

// How many connections of one transport sit idle, in all and per connection key.
class IdleCounters {
public:
    explicit IdleCounters(IdleLimits limits)
        : totalLimit_(limits.total), perHostLimit_(limits.perHost), timeout_(limits.timeout) {}

    int totalLimit() const { return totalLimit_.load(std::memory_order_relaxed); }
    int perHostLimit() const { return perHostLimit_.load(std::memory_order_relaxed); }
    Clock::duration timeout() const { return timeout_; }
    // New limits hold for connections put back from now on.
    void setLimits(int total, int perHost) {
        totalLimit_.store(total, std::memory_order_relaxed);
        perHostLimit_.store(perHost, std::memory_order_relaxed);
    }
    std::atomic<int>& total() { return total_; }
    // The counter of one connection key; taken once per new connection.
    std::atomic<int>& perHost(const std::string& key);

private:
    std::atomic<int> totalLimit_;
    std::atomic<int> perHostLimit_;
    Clock::duration timeout_;
    std::atomic<int> total_{0};
    std::mutex mutex_;  // guards perHost_ (its entries are never erased)
    std::unordered_map<std::string, std::atomic<int>> perHost_;
};

struct BackendConnection {
    // Declared before the stream: the TLS layer uses the context until it dies.
    std::shared_ptr<asio::ssl::context> tlsContext;
    Stream stream;
    std::string connectionKey;
    std::string peer;  // "ip:port" for error messages
    std::shared_ptr<IdleCounters> counters;
    std::atomic<int>* hostIdle = nullptr;
    Clock::time_point idleSince{};
    Clock::time_point idleDeadline{};
    std::string head;  // the request head, rebuilt for every request
};

class IdleConnections : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit IdleConnections(asio::execution_context& context)
        : service(context), readBuffers_(http::ReadBuffers::of(context)) {}

    static IdleConnections& of(asio::execution_context& context) { return asio::use_service<IdleConnections>(context); }

    // The most recently returned live idle connection under `key`, or null.
    // Whether it is alive is learnt from one non-blocking peek, which a
    // request that is sent again on a fresh connection when a reused one
    // turns out closed (see the transport) may skip on connections idle for
    // a moment only: a backend closes an idle connection, or answers it with
    // an unasked 408, only after a while.
    enum class Liveness { peek, trustRecentlyIdle };
    std::unique_ptr<BackendConnection> take(const std::string& key, Liveness liveness);
    // Keeps the connection for reuse unless a limit is reached; otherwise it
    // is closed here.
    void put(std::unique_ptr<BackendConnection> connection);

    // The worker's read buffers, which responses borrow while they read.
    http::ReadBuffers& readBuffers() { return readBuffers_; }
    // Header maps of finished responses, emptied but keeping their memory,
    // so that reading a response head allocates nothing once warm.
    http::HeaderMap takeHeaderMap();
    void giveHeaderMap(http::HeaderMap headers);
    // Lets the spare header maps go, on a worker that has fallen quiet.
    void releaseSpares();

    std::size_t idleCount() const;

private:
    void shutdown() override;
    void sweepExpired(Clock::time_point now);
    static void release(BackendConnection& connection);

    std::unordered_map<std::string, std::vector<std::unique_ptr<BackendConnection>>> idle_;
    http::ReadBuffers& readBuffers_;
    std::vector<http::HeaderMap> spareHeaderMaps_;
    // No task per connection: every take and put first closes what has
    // expired, including connections under keys nobody asks for any more
    // (those of a replaced transport).
    Clock::time_point earliestDeadline_ = Clock::time_point::max();
};

}  // namespace junction::outbound
