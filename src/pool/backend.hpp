#pragma once
// One configured upstream server: where requests go, what is injected into
// them, its share of the rotation, its cooldown and its attempts in flight.
// A plain value: it sends nothing itself, forwarding does.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "http/header_map.hpp"
#include "http/retry_after.hpp"
#include "http/url.hpp"
#include "metrics/counters.hpp"
#include "pool/waiting_room.hpp"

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

// A backend's latest cooldown, deadline and cause read together.
struct Cooldown {
    TimePoint until;         // zero when none was ever started
    int answeredStatus = 0;  // the answer's status that started it; 0 when no answer came
    // "transport" or "status 429"; empty when none was ever started.
    std::string reason() const;
};

class Backend {
public:
    // maxInFlight: with that many attempts in flight, pick and pickExcluding
    // pass the backend over; 0 for no limit. Attempts in flight are counted
    // only with a limit or when countInFlight is set (a pool balancing by them).
    Backend(http::Url url, http::HeaderMap injectedHeaders, std::int64_t weight, bool disabled,
            std::chrono::nanoseconds cooldown, std::int64_t maxInFlight = 0, bool countInFlight = false);

    const http::Url URL;
    // Set on every request to this backend (one field per name, canonical),
    // replacing the client's values of the same names.
    const http::HeaderMap injectedHeaders;
    const std::int64_t weight;  // effective: at least 1
    const bool Disabled;
    const std::int64_t maxInFlight;  // 0: no limit
    // Where its attempts, failures and cooldowns are counted: by host:port,
    // so every pool naming the same backend counts in the same series.
    const metrics::SeriesId series;

    // Not disabled and the current time is strictly after the cooldown deadline.
    bool isAvailable() const;
    // Below its limit of attempts in flight, or without one.
    bool hasRoom() const { return maxInFlight == 0 || inFlight() < maxInFlight; }
    // Available and with room: what a pick asks of a backend.
    bool canTakeAttempt() const;
    // Attempts in flight over all workers; 0 when they are not counted.
    std::int64_t inFlight() const { return inFlight_.load(std::memory_order_relaxed); }

    // After a failed attempt: starts a cooldown of the pool's length unless
    // one is running, logs the "[circuit]" line and counts the cooldown.
    // answeredStatus: the 5xx that the backend answered, 0 when no answer came.
    void markDead(int answeredStatus = 0) const;
    // After an answer that asks for a pause (such as a 429): cools the
    // backend down until `length` from now, at most http::longestRetryAfter,
    // unless a running cooldown ends as late or later; never shortens one.
    // Logs "[circuit] backend %s answered %d, cooldown until %s" and counts
    // the cooldown when it sets the deadline.
    void restFor(std::chrono::nanoseconds length, int answeredStatus) const;
    TimePoint deadUntilTime() const;
    Cooldown cooldown() const;
    // The pool's cooldown, which markDead starts.
    std::chrono::nanoseconds cooldownLength() const { return cooldown_; }

    // Counts one attempt in flight for as long as it lives, when the backend
    // counts them, and then wakes the first request waiting in its pool's
    // room for a slot. Taken by forwarding around each attempt.
    class InFlight {
    public:
        explicit InFlight(const Backend& backend, WaitingRoom* room = nullptr)
            : counter_(backend.countsInFlight_ ? &backend.inFlight_ : nullptr), room_(room) {
            if (counter_) counter_->fetch_add(1, std::memory_order_relaxed);
        }
        ~InFlight() {
            if (!counter_) return;
            counter_->fetch_sub(1, std::memory_order_relaxed);
            if (room_ && !room_->empty()) room_->slotFreed();
        }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        std::atomic<std::int64_t>* counter_;
        WaitingRoom* room_;
    };

private:
    // Sets the deadline and its cause and counts the cooldown; mu_ held.
    // Its callers log under the same lock, so two concurrent cooldowns log
    // in the order they set the deadline.
    void startCooldown(TimePoint until, int answeredStatus) const;

    const std::chrono::nanoseconds cooldown_;
    const bool countsInFlight_;
    // Enabled and without a limit: then only a cooldown keeps it from an attempt.
    const bool enabledWithoutLimit_;
    mutable std::mutex mu_;  // guards deadUntil_ and answeredStatus_
    mutable TimePoint deadUntil_;
    mutable int answeredStatus_ = 0;
    // Set once, under mu_, by the first cooldown: until then every request
    // finds the backend available without taking the lock.
    mutable std::atomic<bool> everMarked_{false};
    // Written by every worker: on a cache line of its own, so that counting
    // does not evict the read-mostly fields above from other cores.
    alignas(64) mutable std::atomic<std::int64_t> inFlight_{0};
};

}  // namespace junction::pool
