/*
 * Checks how metrics are counted per thread and added up: labels become series ids, ids pick cells
 * in a thread's tables, and sum() adds the threads together. The counters outlive a single test,
 * so tests that count through them take a sum() first and compare differences, and the series
 * tests use label names of their own. The table and histogram tests work on local objects and need
 * no such baseline.
 */
#include <gtest/gtest.h>

#include <thread>

#include "metrics/counters.hpp"

namespace junction::metrics {
namespace {

using namespace std::chrono_literals;

TEST(SeriesTest, SameLabelsGiveTheSameId) {
    auto a = routeSeries("series-test:1", "series-test:1/a");
    EXPECT_EQ(routeSeries("series-test:1", "series-test:1/a"), a);
    EXPECT_NE(routeSeries("series-test:1", "series-test:1/b"), a);
    // Labels are joined without becoming ambiguous.
    EXPECT_NE(routeSeries("series-test:1/a", ""), routeSeries("series-test:1", "/a"));
    EXPECT_EQ(backendSeries("series-test-host:80"), backendSeries("series-test-host:80"));

    auto totals = sum();
    // Stops the test before an id outside the summed routes is used as an index.
    ASSERT_LT(a, totals.routes.size());
    EXPECT_EQ(totals.routes[a].listener, "series-test:1");
    EXPECT_EQ(totals.routes[a].route, "series-test:1/a");
}

TEST(SeriesTableTest, EveryIdHasItsOwnCellAcrossSegments) {
    SeriesTable<Counter> table;
    // The pairs 15/16, 47/48 and 111/112 are the edges that segments of 16, 32 and 64 cells would
    // have: 16, 16 + 32 = 48, 48 + 64 = 112. Writing a different value, i + 1, to each id shows up
    // two ids that share a cell.
    const std::vector<SeriesId> ids = {0, 15, 16, 47, 48, 111, 112, 5000, 1u << 20};
    for (SeriesId id : ids) EXPECT_EQ(table.find(id), nullptr) << id;
    for (std::size_t i = 0; i < ids.size(); ++i) table.at(ids[i]).add(i + 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_NE(table.find(ids[i]), nullptr) << ids[i];
        EXPECT_EQ(table.find(ids[i])->read(), i + 1) << ids[i];
    }
    EXPECT_EQ(table.find(17)->read(), 0u);  // in a segment in use, never counted
}

TEST(HistogramTest, BoundsAreInclusiveAndLongerGoesToTheLastBucket) {
    struct Case {
        std::chrono::nanoseconds duration;
        std::size_t bucket;
    };
    // 1ms stays in bucket 0 and one nanosecond more moves to bucket 1, which pins the bounds as
    // inclusive. 60s still fits bucket 14; 61s and 1h share bucket 15.
    for (const auto& c : std::vector<Case>{
             {0ns, 0}, {1ms, 0}, {1ms + 1ns, 1}, {2500us, 1}, {7ms, 3}, {1s, 9}, {60s, 14}, {61s, 15}, {1h, 15}}) {
        Histogram histogram;
        histogram.observe(c.duration);
        for (std::size_t b = 0; b < histogram.buckets.size(); ++b)
            EXPECT_EQ(histogram.buckets[b].read(), b == c.bucket ? 1u : 0u) << c.duration.count() << "ns, bucket " << b;
        EXPECT_EQ(histogram.sumNanoseconds.read(), static_cast<std::uint64_t>(c.duration.count()));
    }
}

TEST(StatusClassTest, FinalStatusesByHundredsAndAnAbandonedOneAs4xx) {
    // Status 0 stands for a request abandoned before it had a final status and lands in index 2,
    // together with 404.
    for (auto [status, index] : std::vector<std::pair<int, std::size_t>>{
             {200, 0}, {204, 0}, {301, 1}, {304, 1}, {404, 2}, {0, 2}, {500, 3}, {503, 3}, {599, 3}}) {
        EXPECT_EQ(statusClass(status), index) << status;
    }
}

TEST(SumTest, AddsEveryThreadIncludingThoseThatEnded) {
    // The series are registered before the first sum(), so that their ids can index the totals in
    // `before` as well.
    auto route = routeSeries("sum-test:1", "sum-test:1");
    auto listener = listenerSeries("sum-test:1");
    auto backend = backendSeries("sum-test-backend:80");
    auto before = sum();

    auto count = [&] {
        auto& counters = local();
        counters.routes.at(route).requests[statusClass(200)].add();
        counters.listeners.at(listener).requestDuration.observe(2ms);
        counters.backends.at(backend).attempts.add(2);
        counters.receivedBytes.add(100);
    };
    std::thread([&] { count(); }).join();  // ended before the sum
    count();
    std::vector<std::thread> running;
    std::atomic<int> counted{0};
    std::atomic<bool> done{false};
    for (int i = 0; i < 2; ++i)
        running.emplace_back([&] {
            count();
            // Lives until the thread's function returns. It is created before `counted` goes up,
            // so once the main thread sees 2, both requests are in flight.
            RequestInFlight inFlight;
            ++counted;
            while (!done) std::this_thread::sleep_for(1ms);
        });
    while (counted < 2) std::this_thread::sleep_for(1ms);

    // count() has run four times by now: in the ended thread, here and in the two running threads.
    // That gives 4 requests, 4 × 2 = 8 attempts and 4 × 100 = 400 bytes, but only 2 requests in
    // flight. The checks are EXPECTs because an ASSERT would return early and destroy threads that
    // are still joinable, which ends the process.
    auto after = sum();
    EXPECT_EQ(after.routes[route].requests[0] - before.routes[route].requests[0], 4u);
    EXPECT_EQ(after.listeners[listener].requestDuration.count() - before.listeners[listener].requestDuration.count(),
              4u);
    EXPECT_EQ(after.backends[backend].attempts - before.backends[backend].attempts, 8u);
    EXPECT_EQ(after.receivedBytes - before.receivedBytes, 400u);
    EXPECT_EQ(after.requestsInFlight - before.requestsInFlight, 2);
    EXPECT_EQ(activity().requestsInFlight - before.requestsInFlight, 2);

    done = true;
    for (auto& thread : running) thread.join();
    EXPECT_EQ(activity().requestsInFlight, before.requestsInFlight);
    // The total is still 4 after the two threads have gone: what a thread counted survives it.
    EXPECT_EQ(sum().routes[route].requests[0] - before.routes[route].requests[0], 4u);
}

TEST(ReloadCountTest, OutcomesAreCountedAndASuccessMarksTheTime) {
    auto before = sum();
    countReload(false);
    EXPECT_EQ(sum().configurationLoadedAt, before.configurationLoadedAt);
    countReload(true);
    auto after = sum();
    EXPECT_EQ(after.reloadsFailed, before.reloadsFailed + 1);
    EXPECT_EQ(after.reloadsSucceeded, before.reloadsSucceeded + 1);
    auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(after.configurationLoadedAt, now, 5);
}

}  // namespace
}  // namespace junction::metrics
