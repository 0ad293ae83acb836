#include "outbound/idle_connections.hpp"

namespace junction::outbound {
namespace {

constexpr std::size_t maxSpareHeaderMaps = 64;
// Under load a connection goes back and forth within milliseconds.
constexpr Clock::duration recentlyIdle = std::chrono::seconds(1);

}  // namespace

std::atomic<int>& IdleCounters::perHost(const std::string& key) {
    std::lock_guard lock(mutex_);
    // An existing counter is left as it is. Map nodes do not move on a rehash, so the reference
    // stays valid after the lock is gone.
    return perHost_.try_emplace(key, 0).first->second;
}

// Undoes the two increments made by put(), so it must run exactly once for each connection leaving
// idle_. It does not close the socket; destroying the connection does.
void IdleConnections::release(BackendConnection& connection) {
    connection.counters->total().fetch_sub(1, std::memory_order_relaxed);
    connection.hostIdle->fetch_sub(1, std::memory_order_relaxed);
}

std::unique_ptr<BackendConnection> IdleConnections::take(const std::string& key, Liveness liveness) {
    auto now = Clock::now();
    sweepExpired(now);
    auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    auto& stack = found->second;
    // Tries the newest first. One that is expired or fails the check is destroyed as the loop
    // moves on, its counts already given back.
    while (!stack.empty()) {
        auto connection = std::move(stack.back());
        stack.pop_back();
        release(*connection);
        if (now >= connection->idleDeadline) continue;
        bool trusted = liveness == Liveness::trustRecentlyIdle && now - connection->idleSince < recentlyIdle;
        if (trusted || looksAlive(connection->stream.socket())) return connection;
    }
    return nullptr;
}

void IdleConnections::put(std::unique_ptr<BackendConnection> connection) {
    auto now = Clock::now();
    sweepExpired(now);
    auto& counters = *connection->counters;
    if (counters.total().fetch_add(1, std::memory_order_relaxed) >= counters.totalLimit()) {
        counters.total().fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    if (connection->hostIdle->fetch_add(1, std::memory_order_relaxed) >= counters.perHostLimit()) {
        connection->hostIdle->fetch_sub(1, std::memory_order_relaxed);
        counters.total().fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    connection->idleSince = now;
    connection->idleDeadline = now + counters.timeout();
    earliestDeadline_ = std::min(earliestDeadline_, connection->idleDeadline);
    idle_[connection->connectionKey].push_back(std::move(connection));
}

void IdleConnections::sweepExpired(Clock::time_point now) {
    // This is a lower bound, as take() never raises it; a sweep may find nothing expired and then
    // just recomputes it.
    if (now < earliestDeadline_) return;
    earliestDeadline_ = Clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
        auto& stack = it->second;
        // A stack is ordered by return time, so expired ones are at the bottom.
        auto live = stack.begin();
        while (live != stack.end() && (*live)->idleDeadline <= now) release(**live++);
        stack.erase(stack.begin(), live);
        if (stack.empty()) {
            it = idle_.erase(it);
            continue;
        }
        earliestDeadline_ = std::min(earliestDeadline_, stack.front()->idleDeadline);
        ++it;
    }
}

http::HeaderMap IdleConnections::takeHeaderMap() {
    if (spareHeaderMaps_.empty()) return {};
    auto headers = std::move(spareHeaderMaps_.back());
    spareHeaderMaps_.pop_back();
    // Cleared on taking, so a spare map holds its old entries until then.
    headers.clear();
    return headers;
}

void IdleConnections::giveHeaderMap(http::HeaderMap headers) {
    if (spareHeaderMaps_.size() < maxSpareHeaderMaps) spareHeaderMaps_.push_back(std::move(headers));
}

void IdleConnections::releaseSpares() { spareHeaderMaps_.clear(); }

std::size_t IdleConnections::idleCount() const {
    std::size_t count = 0;
    for (const auto& [key, stack] : idle_) count += stack.size();
    return count;
}

void IdleConnections::shutdown() {
    // Other workers share these counters; counts left behind would permanently shrink their
    // limits.
    for (auto& [key, stack] : idle_)
        for (auto& connection : stack) release(*connection);
    idle_.clear();
}

}  // namespace junction::outbound
