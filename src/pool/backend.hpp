#pragma once
// One configured upstream server: its URL, its forwarding channel and its
// cooldown.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "http/url.hpp"

namespace junction::http {
class ReverseProxy;
}

namespace junction::pool {

// A point in time with a wall-clock reading (for display) and a monotonic
// reading (for comparisons). The zero point lies before every real time.
struct TimePoint {
    std::chrono::system_clock::time_point wall{};
    std::chrono::steady_clock::time_point mono{};
    bool isZero() const { return mono == std::chrono::steady_clock::time_point{}; }
    static TimePoint now();
};

class Backend {
public:
    Backend(http::Url url, std::unique_ptr<http::ReverseProxy> proxy, bool disabled,
            std::chrono::nanoseconds cooldown);
    ~Backend();

    const http::Url URL;
    const std::unique_ptr<http::ReverseProxy> Proxy;  // the forwarding channel
    const bool Disabled;

    // Not disabled and the current time is strictly after the cooldown deadline.
    bool isAvailable() const;
    // Starts a cooldown unless one is running; logs the "[circuit]" line.
    void markDead() const;
    TimePoint deadUntilTime() const;

private:
    const std::chrono::nanoseconds cooldown_;
    mutable std::mutex mu_;          // guards deadUntil_
    mutable TimePoint deadUntil_;
    // Set once, under mu_, by the first markDead: until then every request
    // finds the backend available without taking the lock.
    mutable std::atomic<bool> everMarked_{false};
};

}  // namespace junction::pool
