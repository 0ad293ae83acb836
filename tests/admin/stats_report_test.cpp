#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "admin/admin.hpp"
#include "admin/stats.hpp"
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
    entry(r.backends, metrics::backendSeries("127.0.0.1:9003")) = {.attempts = served, .answersWithin = {0, served, served}};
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
        {"url":"http://127.0.0.1:9001","rate":10,"series":[10,10],"error_rate":0.1,"p50_ms":5,"p99_ms":9.9},
        {"url":"http://127.0.0.1:9002","rate":0,"series":[0,0]},
        {"url":"http://user:xxxxx@127.0.0.1:9003","rate":10,"series":[10,10],"error_rate":0,"p50_ms":55,"p99_ms":99.1}
    ])"));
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
