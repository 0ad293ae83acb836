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
        {0.5, {0, 0, 0, 0}, std::nullopt},   // no answers
        {0.5, {10, 10, 10, 10}, 0.005},      // all in the first bucket, which starts at 0
        {0.5, {0, 10, 10, 10}, 0.055},       // halfway between 0.01 and 0.1
        {0.99, {50, 100, 100, 100}, 0.0982}, // 49 of the 50 in the second bucket
        {0.99, {0, 0, 0, 10}, 1},            // beyond the last bound: the last bound
        {0.5, {5, 5, 10, 10}, 0.01},         // the rank ends a bucket exactly
    };
    for (const auto& c : cases) {
        auto got = quantile(c.q, bounds, c.cumulative);
        if (!c.expected) {
            EXPECT_EQ(got, std::nullopt);
        } else {
            EXPECT_THAT(got, Optional(DoubleNear(*c.expected, 1e-9))) << "q " << c.q << " of " << testing::PrintToString(c.cumulative);
        }
    }
}

// Readings five seconds apart; `requests` and `attempts` are cumulative.
Reading at(int seconds, std::uint64_t requests, BackendReading backend) {
    Reading r;
    r.at = std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds);
    r.listenerRequests["127.0.0.1:8080"] = requests;
    r.backends["127.0.0.1:9001"] = std::move(backend);
    return r;
}

TEST(StatsRing, NoFiguresUntilTwoReadingsNorForWhatTheLatestLacks) {
    StatsRing ring(3, bounds);
    EXPECT_EQ(ring.listener("127.0.0.1:8080"), std::nullopt);
    ring.add(at(0, 0, {}));
    EXPECT_EQ(ring.listener("127.0.0.1:8080"), std::nullopt);
    ring.add(at(5, 10, {}));
    EXPECT_NE(ring.listener("127.0.0.1:8080"), std::nullopt);
    EXPECT_NE(ring.backend("127.0.0.1:9001"), std::nullopt);
    EXPECT_EQ(ring.listener("127.0.0.1:8081"), std::nullopt);
    EXPECT_EQ(ring.backend("127.0.0.1:9002"), std::nullopt);
}

TEST(StatsRing, RatesPerIntervalOverTheLastIntervalsOnly) {
    StatsRing ring(3, bounds);
    // 50, 10, 20 and 0 requests in four intervals of 5 s; the ring keeps three.
    for (auto [seconds, total] : {std::pair{0, 0}, {5, 50}, {10, 60}, {15, 80}, {20, 80}}) ring.add(at(seconds, total, {}));

    auto rate = ring.listener("127.0.0.1:8080");
    ASSERT_TRUE(rate);
    EXPECT_THAT(rate->series, ElementsAre(2.0, 4.0, 0.0));
    EXPECT_DOUBLE_EQ(rate->perSecond, 2.0);  // 30 requests in 15 s
}

TEST(StatsRing, BackendErrorRateAndAnswerTimesCountOnlyTheWindow) {
    StatsRing ring(2, bounds);
    // Before the window: 100 slow failures, which must not count.
    ring.add(at(0, 0, {.attempts = 100, .failures = 100, .answersWithin = {0, 0, 0, 100}}));
    ring.add(at(5, 0, {.attempts = 110, .failures = 101, .answersWithin = {10, 10, 10, 110}}));
    ring.add(at(10, 0, {.attempts = 120, .failures = 102, .answersWithin = {20, 20, 20, 120}}));

    auto figures = ring.backend("127.0.0.1:9001");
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
    auto figures = ring.backend("127.0.0.1:9001");
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->requests.perSecond, 0);
    EXPECT_EQ(figures->errorRate, std::nullopt);
    EXPECT_EQ(figures->p50Seconds, std::nullopt);
}

TEST(StatsRing, ACounterThatStartsAgainCountsFromZero) {
    StatsRing ring(2, bounds);
    ring.add(at(0, 40, {}));
    ring.add(at(5, 10, {}));  // the listener's counter started again: 10 new
    ring.add(at(10, 20, {}));
    EXPECT_THAT(ring.listener("127.0.0.1:8080")->series, ElementsAre(2.0, 2.0));
}

TEST(StatsSampler, ReadsAtOnceAndStopsWithoutWaitingOutTheInterval) {
    std::atomic<int> reads = 0;
    auto started = std::chrono::steady_clock::now();
    {
        StatsSampler sampler([&] { ++reads; return Reading{}; }, 1h, 3, bounds);
        for (int i = 0; i < 500 && reads == 0; ++i) std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(reads, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace junction::admin
