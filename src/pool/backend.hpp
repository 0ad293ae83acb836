#pragma once
// One configured upstream server: where requests go, what is injected into
// them, its share of the rotation and its cooldown. A plain value: it sends
// nothing itself, forwarding does.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "http/header_map.hpp"
#include "http/url.hpp"
#include "metrics/counters.hpp"

namespace junction::pool {

// A point in time with a wall-clock reading (for display) and a monotonic
// reading (for comparisons). The zero point lies before every real time.
struct TimePoint {
    std::chrono::system_clock::time_point wall{};
    std::chrono::steady_clock::time_point mono{};
    bool isZero() const { return mono == std::chrono::steady_clock::time_point{}; }
    // The system's clocks, or the clock a test has set.
    static TimePoint now();
};

// Makes TimePoint::now() return clock(), or the system's clocks again when
// null. For tests, which set it while no other thread reads the time.
void setClockForTests(TimePoint (*clock)());

class Backend {
public:
    Backend(http::Url url, http::HeaderMap injectedHeaders, std::int64_t weight, bool disabled,
            std::chrono::nanoseconds cooldown);

    const http::Url URL;
    // Set on every request to this backend (one field per name, canonical),
    // replacing the client's values of the same names.
    const http::HeaderMap injectedHeaders;
    const std::int64_t weight;  // effective: at least 1
    const bool Disabled;
    // Where its attempts, failures and cooldowns are counted: by host:port,
    // so every pool naming the same backend counts in the same series.
    const metrics::SeriesId series;

    // Not disabled and the current time is strictly after the cooldown deadline.
    bool isAvailable() const;
    // Starts a cooldown unless one is running; logs the "[circuit]" line
    // and counts the cooldown.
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
