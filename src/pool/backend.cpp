#include "pool/backend.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "log/format.hpp"
#include "log/logger.hpp"

namespace junction::pool {
namespace {

// t + d, held at the clock's limits: a cooldown of many centuries must not
// wrap around into the past.
template <class TimePointType>
TimePointType saturatingAdd(TimePointType t, std::chrono::nanoseconds d) {
    using Duration = typename TimePointType::duration;
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t sum;
    if (__builtin_add_overflow(since, d.count(), &sum))
        sum = d.count() > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return TimePointType(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(sum)));
}

TimePoint (*clockForTests)() = nullptr;

}  // namespace

TimePoint TimePoint::now() {
    if (clockForTests) return clockForTests();
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

void setClockForTests(TimePoint (*clock)()) { clockForTests = clock; }

std::string Cooldown::reason() const {
    if (until.isZero()) return {};
    return answeredStatus == 0 ? "transport" : "status " + std::to_string(answeredStatus);
}

Backend::Backend(http::Url url, http::HeaderMap injected, std::int64_t effectiveWeight, bool disabled,
                 std::chrono::nanoseconds cooldown, std::int64_t maxAttemptsInFlight, bool countInFlight)
    : URL(std::move(url)),
      injectedHeaders(std::move(injected)),
      weight(effectiveWeight),
      Disabled(disabled),
      maxInFlight(maxAttemptsInFlight),
      series(metrics::backendSeries(URL.host)),
      cooldown_(cooldown),
      countsInFlight_(countInFlight || maxAttemptsInFlight > 0),
      enabledWithoutLimit_(!disabled && maxAttemptsInFlight == 0) {}

bool Backend::isAvailable() const {
    if (Disabled) return false;
    if (!everMarked_.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(mu_);
    // The zero deadline (never marked) lies before every real time.
    return deadUntil_.isZero() || TimePoint::now().mono > deadUntil_.mono;
}

bool Backend::canTakeAttempt() const {
    // As cheap as isAvailable for the many backends without a limit.
    if (enabledWithoutLimit_ && !everMarked_.load(std::memory_order_acquire)) return true;
    return hasRoom() && isAvailable();
}

void Backend::startCooldown(TimePoint until, int answeredStatus) const {
    deadUntil_ = until;
    answeredStatus_ = answeredStatus;
    everMarked_.store(true, std::memory_order_release);
    metrics::local().backends.at(series).cooldowns.add();
}

void Backend::markDead(int answeredStatus) const {
    std::lock_guard lock(mu_);
    TimePoint now = TimePoint::now();
    if (!deadUntil_.isZero() && now.mono < deadUntil_.mono) return;
    startCooldown({saturatingAdd(now.wall, cooldown_), saturatingAdd(now.mono, cooldown_)}, answeredStatus);
    log::printf("[circuit] backend {} unavailable, cooldown until {}", URL.host, clockTime(deadUntil_.wall));
}

void Backend::restFor(std::chrono::nanoseconds length, int answeredStatus) const {
    length = std::min<std::chrono::nanoseconds>(length, http::longestRetryAfter);
    std::lock_guard lock(mu_);
    TimePoint now = TimePoint::now();
    TimePoint until{saturatingAdd(now.wall, length), saturatingAdd(now.mono, length)};
    if (!deadUntil_.isZero() && until.mono <= deadUntil_.mono) return;
    startCooldown(until, answeredStatus);
    log::printf("[circuit] backend {} answered {}, cooldown until {}", URL.host, answeredStatus,
                clockTime(deadUntil_.wall));
}

TimePoint Backend::deadUntilTime() const {
    std::lock_guard lock(mu_);
    return deadUntil_;
}

Cooldown Backend::cooldown() const {
    std::lock_guard lock(mu_);
    return {deadUntil_, answeredStatus_};
}

}  // namespace junction::pool
