#pragma once
// Live figures of the last minutes, worked out from readings of the
// metrics' summed counters taken every few seconds: the request rate of every
// listener and backend, and each backend's error rate and answer-time
// quantiles.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "metrics/counters.hpp"

namespace junction::admin {

// One backend's counters, cumulative since start-up.
struct BackendReading {
    std::uint64_t attempts = 0;
    std::uint64_t failures = 0;  // transport failures and 5xx answers
    // Answers at or below each bound of the ring's answer-time bounds, in
    // order, then all answers.
    std::vector<std::uint64_t> answersWithin;
    std::array<std::uint64_t, metrics::answerClassNames.size()> answers{};  // by metrics::answerClass
    std::array<std::uint64_t, metrics::retryReasonNames.size()> retries{};  // by metrics::RetryReason
};

// What the routes of one listener counted of requests waiting for a backend
// with room, cumulative since start-up.
struct QueueReading {
    std::uint64_t busyRefusals = 0;
    std::vector<std::uint64_t> waitsWithin;  // as BackendReading::answersWithin, of the waits
};

// The counters at one moment, indexed by the metrics' series ids.
struct Reading {
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint64_t> listenerRequests;  // by listener series id
    std::vector<BackendReading> backends;         // by backend series id
    std::vector<QueueReading> listenerQueues;     // by listener series id
};

// What the calculator needs of summed counters read at `at`: requests
// answered per listener, and per backend the attempts, the failures and the
// answer times (from sending the request to the answer's head) in the
// buckets of metrics::durationBucketBounds, the answers by status class and
// the retries by reason; per listener, the busy refusals and queue waits of
// its routes.
Reading readingOf(const metrics::Totals& totals, std::chrono::steady_clock::time_point at);

// The counters of the whole process now.
Reading readCounters();

struct Rate {
    double perSecond = 0;        // over the whole window
    std::vector<double> series;  // per interval, oldest first
};

struct BackendFigures {
    Rate requests;
    // Over the window; empty when the backend was not tried.
    std::optional<double> errorRate;
    std::optional<double> p50Seconds, p99Seconds;
    // Counts over the window.
    std::array<std::uint64_t, metrics::answerClassNames.size()> answers{};
    std::array<std::uint64_t, metrics::retryReasonNames.size()> retries{};
};

// Requests of a listener that waited for a backend with room, over the window.
struct QueueFigures {
    double busyPerSecond = 0;          // refused as busy
    std::optional<double> p99Seconds;  // of the waits; empty when none waited
};

// The value below which a fraction q of the answers fell, from cumulative
// counts per bound (the last count is all answers), interpolating within a
// bucket. Answers above the last bound count as the last bound. Empty when
// there are no answers.
std::optional<double> quantile(double q, const std::vector<double>& bounds,
                               const std::vector<std::uint64_t>& cumulative);

// The latest readings, enough for `intervals` intervals. Readings are added
// by one sampler and read by any thread.
//
// Figures cover the readings kept and `now`, a reading taken when they are
// asked for: so they include the last seconds, and there are figures from
// the first reading on. Series hold the kept readings' whole intervals only.
// Empty for a series that `now` lacks, or when there is no reading before it.
class StatsRing {
public:
    StatsRing(std::size_t intervals, std::vector<double> answerTimeBounds);

    void add(Reading reading);

    std::optional<Rate> listener(metrics::SeriesId listener, const Reading& now) const;
    std::optional<BackendFigures> backend(metrics::SeriesId backend, const Reading& now) const;
    std::optional<QueueFigures> queue(metrics::SeriesId listener, const Reading& now) const;

private:
    const std::size_t intervals_;
    const std::vector<double> bounds_;
    mutable std::mutex mu_;  // guards readings_
    std::deque<Reading> readings_;
};

// Reads the counters every `interval` on a thread of its own, at once on
// construction and then until stop() or destruction, into a ring of
// `intervals` intervals.
class StatsSampler {
public:
    StatsSampler(std::function<Reading()> read, std::chrono::seconds interval, std::size_t intervals,
                 std::vector<double> answerTimeBounds);

    const StatsRing& ring() const { return ring_; }
    std::chrono::seconds interval() const { return interval_; }

    // Ends the thread without waiting out the interval; the ring keeps what
    // it holds.
    void stop();

private:
    void run(std::stop_token stop);

    const std::function<Reading()> read_;
    const std::chrono::seconds interval_;
    StatsRing ring_;
    std::jthread thread_;  // last: it starts once everything it uses is there
};

}  // namespace junction::admin
