// GET /ruv/stats on the running program: the live figures of what was just
// proxied, without waiting for the sampler's next reading.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "support.hpp"

namespace junction::testing {
namespace {

namespace json = boost::json;

// The entry of `list` whose `key` is `value`, or null.
const json::object* findBy(const json::value& list, std::string_view key, std::string_view value) {
    for (const auto& item : list.as_array())
        if (item.as_object().at(key).as_string() == value) return &item.as_object();
    return nullptr;
}

TEST(StatsTest, ShowsTheRatesAndErrorRatesOfWhatWasJustProxiedAndStopsWithTheProcess) {
    FakeBackend one("one");
    FakeBackend failing("failing", [](const RawRequest&) {
        return std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    });
    const std::string withPassword = fmt::format("http://user:hunter2@127.0.0.1:{}", one.port());
    TempDir dir;
    const int port = freePort();
    const std::string address = fmt::format("127.0.0.1:{}", port);
    dir.write("config.json", fmt::format(R"({{"cooldown_seconds":60,"listeners":[{{"listen":"{}",
        "backends":[{{"url":"{}","weight":1}}],
        "routes":[{{"prefix":"/err","backends":[{{"url":"{}","weight":1}}]}}]}}]}})",
                                         address, withPassword, failing.url()));

    // The sampler's first reading is taken after this moment, so the
    // figures cover at most the time from here to the report.
    const auto started = std::chrono::steady_clock::now();
    JunctionProcess junction(dir);
    ASSERT_TRUE(junction.waitForLog("admin UI:"));
    for (int i = 0; i < 500 && !get(port, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);

    constexpr int served = 10;
    for (int i = 0; i < served; ++i) ASSERT_EQ(get(port, "/")->status, 200);
    ASSERT_EQ(get(port, "/err/x")->status, 500);

    auto reply = get(port, "/ruv/stats");  // open, like /ruv/status
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    EXPECT_NE(reply->head.find("Content-Type: application/json\r\n"), std::string::npos);
    // Compact: one line, no spaces between members.
    EXPECT_EQ(reply->body.find('\n'), reply->body.size() - 1) << reply->body;
    EXPECT_EQ(reply->body.find("\": "), std::string::npos) << reply->body;
    EXPECT_EQ(reply->body.find("hunter2"), std::string::npos) << reply->body;
    auto stats = json::parse(reply->body);
    EXPECT_EQ(stats.at("interval_seconds"), 5);

    // Rates are rounded to hundredths.
    auto atLeast = [&](int count) { return count / elapsed - 0.01; };
    auto listener = findBy(stats.at("listeners"), "listen", address);
    ASSERT_TRUE(listener) << reply->body;
    EXPECT_GE(listener->at("rate").to_number<double>(), atLeast(served + 1)) << reply->body;

    auto healthy = findBy(stats.at("backends"), "url", fmt::format("http://user:xxxxx@127.0.0.1:{}", one.port()));
    ASSERT_TRUE(healthy) << reply->body;
    EXPECT_GE(healthy->at("rate").to_number<double>(), atLeast(served)) << reply->body;
    EXPECT_EQ(healthy->at("error_rate").to_number<double>(), 0) << reply->body;
    EXPECT_GT(healthy->at("p99_ms").to_number<double>(), 0) << reply->body;
    EXPECT_LE(healthy->at("p50_ms").to_number<double>(), healthy->at("p99_ms").to_number<double>()) << reply->body;
    EXPECT_TRUE(healthy->at("series").is_array());

    auto broken = findBy(stats.at("backends"), "url", failing.url());
    ASSERT_TRUE(broken) << reply->body;
    EXPECT_EQ(broken->at("error_rate").to_number<double>(), 1) << reply->body;

    // The sampler, waiting for its next reading, does not hold up a graceful stop.
    const auto stopped = std::chrono::steady_clock::now();
    junction.signal(SIGTERM);
    EXPECT_EQ(junction.waitExit(10s), 0) << junction.log();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
}

}  // namespace
}  // namespace junction::testing
