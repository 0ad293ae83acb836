#include "admin/stats.hpp"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace junction::admin {
namespace {

using namespace std::chrono_literals;
using testing::DoubleNear;
using testing::ElementsAre;
using testing::Optional;

const std::vector<double> bounds{0.01, 0.1, 1};  // seconds

TEST(Quantile, InterpolatesWithinTheBucketThatHoldsTheRank) {
    struct Case {
        double q;
        std::vector<std::uint64_t> cumulative;  // per bound, then all
        std::optional<double> expected;
    };
    const Case cases[] = {
        {0.5, {0, 0, 0, 0}, std::nullopt},    // no answers
        {0.5, {10, 10, 10, 10}, 0.005},       // all in the first bucket, which starts at 0
        {0.5, {0, 10, 10, 10}, 0.055},        // halfway between 0.01 and 0.1
        {0.99, {50, 100, 100, 100}, 0.0982},  // 49 of the 50 in the second bucket
        {0.99, {0, 0, 0, 10}, 1},             // beyond the last bound: the last bound
        {0.5, {5, 5, 10, 10}, 0.01},          // the rank ends a bucket exactly
    };
    for (const auto& c : cases) {
        auto got = quantile(c.q, bounds, c.cumulative);
        if (!c.expected) {
            EXPECT_EQ(got, std::nullopt);
        } else {
            EXPECT_THAT(got, Optional(DoubleNear(*c.expected, 1e-9)))
                << "q " << c.q << " of " << testing::PrintToString(c.cumulative);
        }
    }
}

constexpr metrics::SeriesId listener = 0, backend = 1;

// A reading `seconds` after the first, of listener 0 and backend 1 (backend
// 0 is another's); `requests` and the backend's counts are cumulative.
Reading at(int seconds, std::uint64_t requests, BackendReading counts) {
    Reading r;
    r.at = std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds);
    r.listenerRequests = {requests};
    r.backends = {{}, std::move(counts)};
    return r;
}

// Figures of the kept readings alone: `now` is no later than the last.
const Reading notLater = at(0, 0, {});

TEST(StatsRing, FiguresFromTheFirstReadingOnForWhatTheLatestHolds) {
    StatsRing ring(3, bounds);
    EXPECT_EQ(ring.listener(listener, at(5, 10, {})), std::nullopt) << "one reading alone";
    ring.add(at(0, 0, {}));

    // Before the second reading, the figures run from the first to now.
    auto rate = ring.listener(listener, at(2, 10, {}));
    ASSERT_TRUE(rate);
    EXPECT_DOUBLE_EQ(rate->perSecond, 5.0);
    EXPECT_THAT(rate->series, testing::IsEmpty());
    EXPECT_NE(ring.backend(backend, at(2, 10, {})), std::nullopt);

    // Series registered after `now` was read have no figures.
    EXPECT_EQ(ring.listener(1, at(2, 10, {})), std::nullopt);
    EXPECT_EQ(ring.backend(2, at(2, 10, {})), std::nullopt);
}

TEST(StatsRing, RatesPerIntervalOverTheLastIntervalsAndTheSecondsSince) {
    StatsRing ring(3, bounds);
    // 50, 10, 20 and 0 requests in four intervals of 5 s; the ring keeps three.
    for (auto [seconds, total] : {std::pair{0, 0}, {5, 50}, {10, 60}, {15, 80}, {20, 80}})
        ring.add(at(seconds, total, {}));

    auto kept = ring.listener(listener, notLater);
    ASSERT_TRUE(kept);
    EXPECT_THAT(kept->series, ElementsAre(2.0, 4.0, 0.0));
    EXPECT_DOUBLE_EQ(kept->perSecond, 2.0);  // 30 requests in 15 s

    // 15 more requests in the 5 s since the last reading: in the rate, not
    // in the series, which holds whole intervals.
    auto withNow = ring.listener(listener, at(25, 95, {}));
    ASSERT_TRUE(withNow);
    EXPECT_THAT(withNow->series, ElementsAre(2.0, 4.0, 0.0));
    EXPECT_DOUBLE_EQ(withNow->perSecond, 2.25);  // 45 requests in 20 s
}

TEST(StatsRing, BackendErrorRateAndAnswerTimesCountOnlyTheWindow) {
    StatsRing ring(2, bounds);
    // Before the window: 100 slow failures, which must not count.
    ring.add(at(0, 0, {.attempts = 100, .failures = 100, .answersWithin = {0, 0, 0, 100}}));
    ring.add(at(5, 0, {.attempts = 110, .failures = 101, .answersWithin = {10, 10, 10, 110}}));
    ring.add(at(10, 0, {.attempts = 120, .failures = 102, .answersWithin = {20, 20, 20, 120}}));

    auto figures = ring.backend(backend, notLater);
    ASSERT_TRUE(figures);
    EXPECT_THAT(figures->requests.series, ElementsAre(2.0, 2.0));
    EXPECT_THAT(figures->errorRate, Optional(DoubleNear(0.1, 1e-12)));
    EXPECT_THAT(figures->p50Seconds, Optional(DoubleNear(0.005, 1e-12)));
    EXPECT_THAT(figures->p99Seconds, Optional(DoubleNear(0.0099, 1e-12)));
}

TEST(StatsRing, AnUntriedBackendHasARateOfZeroAndNoErrorRateOrTimes) {
    StatsRing ring(2, bounds);
    ring.add(at(0, 0, {.attempts = 7, .answersWithin = {7, 7, 7, 7}}));
    ring.add(at(5, 0, {.attempts = 7, .answersWithin = {7, 7, 7, 7}}));
    auto figures = ring.backend(backend, notLater);
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->requests.perSecond, 0);
    EXPECT_EQ(figures->errorRate, std::nullopt);
    EXPECT_EQ(figures->p50Seconds, std::nullopt);
}

TEST(StatsRing, SeriesThatAppearOrReadLowerGainNothingThen) {
    StatsRing ring(3, bounds);
    Reading before{.at = std::chrono::steady_clock::time_point{}};  // neither series registered yet
    ring.add(before);
    ring.add(at(5, 10, {}));  // registered and counted 10
    ring.add(at(10, 9, {}));  // a reading that missed the last increment
    ring.add(at(15, 20, {}));
    EXPECT_THAT(ring.listener(listener, notLater)->series, ElementsAre(2.0, 0.0, 2.2));
}

TEST(Reading, TakesRequestsFailuresAndCumulativeAnswerTimesFromTheTotals) {
    metrics::Totals totals;
    totals.listeners.resize(2);
    totals.listeners[1].requestDuration.buckets[0] = 3;
    totals.listeners[1].requestDuration.buckets.back() = 1;
    totals.backends.resize(1);
    auto& b = totals.backends[0];
    b.attempts = 9;
    b.transportFailures = 2;
    b.answered5xx = 1;
    b.upstreamDuration.buckets[1] = 4;
    b.upstreamDuration.buckets[3] = 2;

    auto reading = readingOf(totals, {});
    EXPECT_THAT(reading.listenerRequests, ElementsAre(0, 4));
    ASSERT_EQ(reading.backends.size(), 1u);
    EXPECT_EQ(reading.backends[0].attempts, 9u);
    EXPECT_EQ(reading.backends[0].failures, 3u);
    const auto& within = reading.backends[0].answersWithin;
    ASSERT_EQ(within.size(), metrics::durationBucketBounds.size() + 1);
    EXPECT_THAT(std::vector(within.begin(), within.begin() + 5), ElementsAre(0, 4, 4, 6, 6));
    EXPECT_EQ(within.back(), 6u);
}

TEST(Reading, AddsUpTheQueuesOfEachListenersRoutesAndKeepsAnswersAndRetries) {
    metrics::Totals totals;
    totals.listeners = {{.listener = ":8080"}, {.listener = ":8081"}};
    auto route = [](std::string listener, std::uint64_t busy, std::size_t bucket, std::uint64_t waits) {
        metrics::RouteTotals r{.listener = std::move(listener), .route = "r", .busyRefusals = busy};
        r.queueWait.buckets[bucket] = waits;
        return r;
    };
    // Two routes of :8081, one of :8080, and one of a listener since removed.
    totals.routes = {route(":8081", 2, 0, 5), route(":8080", 1, 3, 1), route(":8081", 3, 2, 4), route(":9", 7, 0, 7)};
    totals.backends.resize(1);
    totals.backends[0].answers = {1, 2, 3, 4, 5};
    totals.backends[0].retries = {6, 7, 8};

    auto reading = readingOf(totals, {});
    ASSERT_EQ(reading.listenerQueues.size(), 2u);
    EXPECT_EQ(reading.listenerQueues[0].busyRefusals, 1u);
    EXPECT_EQ(reading.listenerQueues[1].busyRefusals, 5u);
    const auto& waits = reading.listenerQueues[1].waitsWithin;
    ASSERT_EQ(waits.size(), metrics::durationBucketBounds.size() + 1);
    EXPECT_THAT(std::vector(waits.begin(), waits.begin() + 4), ElementsAre(5, 5, 9, 9));
    EXPECT_EQ(waits.back(), 9u);
    EXPECT_THAT(reading.backends[0].answers, ElementsAre(1, 2, 3, 4, 5));
    EXPECT_THAT(reading.backends[0].retries, ElementsAre(6, 7, 8));
}

TEST(StatsRing, CountsAnswersAndRetriesAndRatesBusyRefusalsOverTheWindow) {
    StatsRing ring(1, bounds);
    auto withQueue = [](int seconds, std::uint64_t n) {
        Reading r = at(seconds, n, {.attempts = n, .answers = {0, n, 0, n / 2, 0}, .retries = {n / 4, 0, 0}});
        r.listenerQueues = {{.busyRefusals = n / 2, .waitsWithin = {0, n, n, n}}};
        return r;
    };
    EXPECT_EQ(ring.queue(listener, withQueue(0, 0)), std::nullopt) << "no reading before it";
    ring.add(withQueue(0, 0));
    ring.add(withQueue(5, 20));
    ring.add(withQueue(10, 40));

    // The first reading has left the ring: counts of the last 10 s only.
    auto figures = ring.backend(backend, withQueue(15, 80));
    ASSERT_TRUE(figures);
    EXPECT_THAT(figures->answers, ElementsAre(0, 60, 0, 30, 0));
    EXPECT_THAT(figures->retries, ElementsAre(15, 0, 0));
    auto queue = ring.queue(listener, withQueue(15, 80));
    ASSERT_TRUE(queue);
    EXPECT_DOUBLE_EQ(queue->busyPerSecond, 3);
    EXPECT_THAT(queue->p99Seconds, Optional(DoubleNear(0.0991, 1e-9)));

    StatsRing quiet(1, bounds);
    auto unqueued = [](int seconds) {
        Reading r = at(seconds, 10, {});
        r.listenerQueues = {{}};
        return r;
    };
    quiet.add(unqueued(0));
    auto none = quiet.queue(listener, unqueued(5));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->busyPerSecond, 0);
    EXPECT_EQ(none->p99Seconds, std::nullopt) << "nobody waited";
}

TEST(StatsSampler, ReadsAtOnceAndStopsWithoutWaitingOutTheInterval) {
    std::atomic<int> reads = 0;
    auto started = std::chrono::steady_clock::now();
    {
        StatsSampler sampler(
            [&] {
                ++reads;
                return Reading{};
            },
            1h, 3, bounds);
        for (int i = 0; i < 500 && reads == 0; ++i) std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(reads, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(StatsSampler, StopEndsTheReadingsAndLeavesTheRingReadable) {
    std::atomic<int> reads = 0;
    StatsSampler sampler(
        [&] {
            ++reads;
            return Reading{.at = std::chrono::steady_clock::now(), .listenerRequests = {7}};
        },
        1h, 3, bounds);
    for (int i = 0; i < 500 && reads == 0; ++i) std::this_thread::sleep_for(2ms);
    sampler.stop();
    sampler.stop();  // a second stop, then destruction, are harmless
    EXPECT_EQ(reads, 1);
    Reading later{.at = std::chrono::steady_clock::now() + 1s, .listenerRequests = {7}};
    EXPECT_THAT(sampler.ring().listener(0, later), Optional(testing::Field(&Rate::perSecond, 0.0)));
}

}  // namespace
}  // namespace junction::admin
