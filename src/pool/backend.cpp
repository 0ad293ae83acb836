#include "pool/backend.hpp"

#include <limits>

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

Backend::Backend(http::Url url, http::HeaderMap injected, std::int64_t effectiveWeight, bool disabled,
                 std::chrono::nanoseconds cooldown)
    : URL(std::move(url)),
      injectedHeaders(std::move(injected)),
      weight(effectiveWeight),
      Disabled(disabled),
      series(metrics::backendSeries(URL.host)),
      cooldown_(cooldown) {}

bool Backend::isAvailable() const {
    if (Disabled) return false;
    if (!everMarked_.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(mu_);
    // The zero deadline (never marked) lies before every real time.
    return deadUntil_.isZero() || TimePoint::now().mono > deadUntil_.mono;
}

void Backend::markDead() const {
    std::lock_guard lock(mu_);
    TimePoint now = TimePoint::now();
    if (!deadUntil_.isZero() && now.mono < deadUntil_.mono) return;
    deadUntil_ = {saturatingAdd(now.wall, cooldown_), saturatingAdd(now.mono, cooldown_)};
    everMarked_.store(true, std::memory_order_release);
    metrics::local().backends.at(series).cooldowns.add();
    // Logged under the lock, so two concurrent marks log in the order they set the deadline.
    log::printf("[circuit] backend {} unavailable, cooldown until {}", URL.host, clockTime(deadUntil_.wall));
}

TimePoint Backend::deadUntilTime() const {
    std::lock_guard lock(mu_);
    return deadUntil_;
}

}  // namespace junction::pool
