#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "admin/admin.hpp"
#include "admin/stats.hpp"
#include "log/format.hpp"
#include "pool/backend.hpp"
#include "routing/listener_state.hpp"
#include "server/proxy.hpp"

namespace junction::admin {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::vector<double> reportBounds{0.01, 0.1};  // seconds

std::unique_ptr<server::Proxy> proxyOf(config::Config cfg) {
    auto proxy = server::NewProxy(std::move(cfg));
    EXPECT_TRUE(proxy.has_value()) << proxy.error().message();
    return proxy ? std::move(*proxy) : nullptr;
}

// The same backend in the default pool and in a cookie route, a second one
// that was never tried, and one with a password in its URL.
config::Config twoListeners() {
    config::BackendConfig busy{.URL = "http://127.0.0.1:9001", .Weight = 1};
    config::BackendConfig idle{.URL = "http://127.0.0.1:9002", .Weight = 1};
    config::BackendConfig secret{.URL = "http://user:hunter2@127.0.0.1:9003", .Weight = 1};
    config::Config cfg{.CooldownSeconds = 30};
    cfg.Listeners.push_back({.Listen = "127.0.0.1:8080", .Backends = {busy, idle}});
    cfg.Listeners.back().CookieRoutes.push_back({.Cookie = "c", .Backends = std::vector{busy}});
    cfg.Listeners.push_back({.Listen = "127.0.0.1:8081", .Backends = {secret}});
    return cfg;
}

// The entry of series `id`, making room for it.
template <class T>
T& entry(std::vector<T>& entries, metrics::SeriesId id) {
    if (entries.size() <= id) entries.resize(id + 1);
    return entries[id];
}

// The counters `seconds` after the first reading, by the series ids the
// proxy's tables count in; the second listener counts nothing.
Reading reading(int seconds, std::uint64_t served) {
    Reading r;
    r.at = std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds);
    entry(r.listenerRequests, metrics::listenerSeries("127.0.0.1:8080")) = served;
    entry(r.backends, metrics::backendSeries("127.0.0.1:9001")) = {
        .attempts = served, .failures = served / 10, .answersWithin = {served, served, served}};
    entry(r.backends, metrics::backendSeries("127.0.0.1:9002")) = {};
    entry(r.backends, metrics::backendSeries("127.0.0.1:9003")) = {.attempts = served,
                                                                   .answersWithin = {0, served, served}};
    return r;
}

TEST(StatsReport, ListsEveryListenerAndBackendOnceWithItsFiguresAndNoPassword) {
    auto proxy = proxyOf(twoListeners());
    ASSERT_TRUE(proxy);
    StatsRing ring(2, reportBounds);
    ring.add(reading(0, 0));
    ring.add(reading(5, 50));
    ring.add(reading(10, 100));

    auto text = statsReport(*proxy, ring, reading(10, 100), 5s);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("hunter2")));
    auto report = json::parse(text).as_object();

    EXPECT_THAT(std::string(report.at("time").as_string()), testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}"));
    EXPECT_EQ(report.at("interval_seconds"), 5);
    // The second listener's series was not read: it has no figures yet.
    EXPECT_EQ(report.at("listeners"), json::parse(R"([{"listen":"127.0.0.1:8080","rate":10,"series":[10,10]}])"));
    EXPECT_EQ(report.at("backends"), json::parse(R"([
        {"url":"http://127.0.0.1:9001","rate":10,"series":[10,10],"error_rate":0.1,"p50_ms":5,"p99_ms":9.9,"in_flight":0},
        {"url":"http://127.0.0.1:9002","rate":0,"series":[0,0],"in_flight":0},
        {"url":"http://user:xxxxx@127.0.0.1:9003","rate":10,"series":[10,10],"error_rate":0,"p50_ms":55,"p99_ms":99.1,"in_flight":0}
    ])"));
}

// One backend named by the default pool and a path route, each with a
// limit of attempts in flight, and a second one without a limit.
config::Config limitedPools() {
    config::BackendConfig limited{.URL = "http://127.0.0.1:9011", .Weight = 1, .MaxInFlight = 2};
    config::BackendConfig open{.URL = "http://127.0.0.1:9012", .Weight = 1};
    config::Config cfg{.CooldownSeconds = 30};
    cfg.Listeners.push_back({.Listen = "127.0.0.1:8090", .Backends = {limited, open}});
    limited.MaxInFlight = 3;
    cfg.Listeners.back().Routes.push_back({.Prefix = "/v1", .Backends = std::vector{limited}});
    return cfg;
}

// Cumulative counts `seconds` after the first reading: of every 10 attempts
// to the limited backend 8 answered 2xx, 1 a 429 and 1 a 503; 1 was failed
// over for its status and 1 sent again; the listener refused 1 request in 5
// as busy, and the other 4 waited in the queue less than 10 ms.
Reading queuedReading(int seconds, std::uint64_t tens) {
    Reading r;
    r.at = std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds);
    auto listener = metrics::listenerSeries("127.0.0.1:8090");
    entry(r.listenerRequests, listener) = 10 * tens;
    entry(r.listenerQueues, listener) = {.busyRefusals = 2 * tens, .waitsWithin = {8 * tens, 8 * tens, 8 * tens}};
    entry(r.backends, metrics::backendSeries("127.0.0.1:9011")) = {
        .attempts = 10 * tens,
        .failures = tens,
        .answersWithin = {10 * tens, 10 * tens, 10 * tens},
        .answers = {0, 8 * tens, 0, tens, tens},
        .retries = {0, tens, tens},
    };
    entry(r.backends, metrics::backendSeries("127.0.0.1:9012")) = {};
    return r;
}

TEST(StatsReport, GivesAnswersRetriesBusyRefusalsAttemptsInFlightAndTheCooldownsReason) {
    auto proxy = proxyOf(limitedPools());
    ASSERT_TRUE(proxy);
    auto snapshot = proxy->snapshot();
    const auto& table = *snapshot->tables.at(0);
    const pool::Backend& inDefault = *table.defaultLB->backends.at(0);
    const pool::Backend& inRoute = *table.routes.at(0).state->backends.at(0);
    pool::Backend::InFlight first(inDefault), second(inRoute), third(inRoute);
    inRoute.restFor(20s, 429);
    StatsRing ring(2, reportBounds);
    ring.add(queuedReading(0, 0));
    ring.add(queuedReading(5, 5));
    ring.add(queuedReading(10, 10));

    auto report = json::parse(statsReport(*proxy, ring, queuedReading(10, 10), 5s)).as_object();
    EXPECT_EQ(report.at("listeners"), json::parse(R"([
        {"listen":"127.0.0.1:8090","rate":10,"series":[10,10],"busy":2,"queue_p99_ms":9.9}
    ])"));
    auto until = json::value(clockTime(inRoute.cooldown().until.wall)).as_string();
    auto expected = json::parse(R"([
        {"url":"http://127.0.0.1:9011","rate":10,"series":[10,10],"error_rate":0.1,"p50_ms":5,"p99_ms":9.9,
         "answers":{"2xx":80,"4xx":10,"5xx":10},"retries":{"status":10,"resent":10},
         "in_flight":3,"max_in_flight":5,"cooldown":{"reason":"status 429"}},
        {"url":"http://127.0.0.1:9012","rate":0,"series":[0,0],"in_flight":0}
    ])");
    expected.as_array()[0].as_object()["cooldown"].as_object()["until"] = until;
    EXPECT_EQ(report.at("backends"), expected);

    // The status report keeps its shape: none of these figures appear in it.
    EXPECT_EQ(json::parse(statusReport(*proxy)).at(0).at("backends").at(0).as_object().size(), 3u);
}

TEST(StatsReport, EmptyListsBeforeTheFirstReading) {
    auto proxy = proxyOf(twoListeners());
    ASSERT_TRUE(proxy);
    StatsRing ring(2, reportBounds);
    auto report = json::parse(statsReport(*proxy, ring, reading(0, 0), 5s)).as_object();
    EXPECT_EQ(report.at("listeners"), json::array());
    EXPECT_EQ(report.at("backends"), json::array());
}

}  // namespace
}  // namespace junction::admin
