// GET /ruv/metrics on the running program: what it counts, that promtool
// finds the text lint-clean, and that a real Prometheus scrapes it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <sstream>

#include "support.hpp"

namespace junction::testing {
namespace {

// Samples of an exposition by their series ("name{labels}"); comments skipped.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.starts_with('#')) continue;
        auto space = line.rfind(' ');
        found[line.substr(0, space)] = line.substr(space + 1);
    }
    return found;
}

// promtool's verdict on `text`: its exit status and what it printed.
std::pair<std::optional<int>, std::string> promtoolCheck(const TempDir& dir, const std::string& text) {
    dir.write("scrape.txt", text);
    Subprocess promtool(dir, "promtool", {"check", "metrics"}, {}, "promtool.log", "scrape.txt");
    auto status = promtool.waitExit(20s);
    return {status, promtool.log()};
}

class MetricsTest : public ::testing::Test {
protected:
    void start(const std::string& config) {
        dir.write("config.json", config);
        junction.emplace(dir);
        ASSERT_TRUE(junction->waitForLog("admin UI:"));
        for (int i = 0; i < 500 && !get(port, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);
    }
    std::string scrape() {
        auto reply = get(port, "/ruv/metrics");
        EXPECT_TRUE(reply);
        if (!reply) return {};
        EXPECT_EQ(reply->status, 200);
        EXPECT_NE(reply->head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
        return reply->body;
    }

    TempDir dir;
    int port = freePort();
    std::string address = fmt::format("127.0.0.1:{}", port);
    std::optional<JunctionProcess> junction;
};

TEST_F(MetricsTest, CountsRequestsAttemptsFailuresAndCooldownsAcrossAReload) {
    FakeBackend one("one");
    FakeBackend failing("failing", [](const RawRequest&) {
        return std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    });
    const std::string refused = fmt::format("127.0.0.1:{}", freePort());  // nothing listens there
    const std::string withPassword = fmt::format("http://user:hunter2@127.0.0.1:{}", one.port());
    start(fmt::format(R"({{"cooldown_seconds":60,"listeners":[{{"listen":"{}",
        "backends":[{{"url":"http://{}","weight":1}},{{"url":"{}","weight":1}}],
        "routes":[{{"prefix":"/err","backends":[{{"url":"{}","weight":1}}]}}]}}]}})",
                      address, refused, withPassword, failing.url()));

    // The first request meets the refused backend first and fails over;
    // then it is in cooldown and the others go straight to `one`.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(port, "/")->status, 200);
    EXPECT_EQ(get(port, "/err/x")->status, 500);
    EXPECT_EQ(get(port, "/ruv/unknown")->status, 404);  // admin requests are not counted

    const std::string oneHost = fmt::format("127.0.0.1:{}", one.port());
    const std::string failingHost = fmt::format("127.0.0.1:{}", failing.port());
    auto text = scrape();
    auto found = samples(text);
    struct Expected {
        std::string series, value;
    };
    auto check = [&](const std::vector<Expected>& expected) {
        for (const auto& e : expected) EXPECT_EQ(found[e.series], e.value) << e.series << "\nin:\n" << text;
    };
    auto requests = [&](const std::string& route, const std::string& code) {
        return fmt::format(R"(junction_requests_total{{listener="{}",route="{}",code="{}"}})", address, route, code);
    };
    auto backend = [](const std::string& name, const std::string& host, const std::string& more = "") {
        return fmt::format(R"({}{{backend="{}"{}}})", name, host, more);
    };
    check({
        {requests(address, "2xx"), "3"},
        {requests(address, "5xx"), "0"},
        {requests(address + "/err", "5xx"), "1"},
        {requests("", "4xx"), "0"},
        {fmt::format(R"(junction_request_duration_seconds_count{{listener="{}"}})", address), "4"},
        {fmt::format(R"(junction_request_duration_seconds_bucket{{listener="{}",le="+Inf"}})", address), "4"},
        {backend("junction_backend_attempts_total", refused), "1"},
        {backend("junction_backend_attempts_total", oneHost), "3"},
        {backend("junction_backend_attempts_total", failingHost), "1"},
        {backend("junction_backend_failures_total", refused, R"(,kind="transport")"), "1"},
        {backend("junction_backend_failures_total", failingHost, R"(,kind="5xx")"), "1"},
        {backend("junction_backend_failures_total", oneHost, R"(,kind="transport")"), "0"},
        {backend("junction_backend_cooldowns_total", refused), "1"},
        {backend("junction_backend_cooldowns_total", failingHost), "1"},
        {backend("junction_backend_up", refused), "0"},
        {backend("junction_backend_up", failingHost), "0"},
        {backend("junction_backend_up", oneHost), "1"},
        {backend("junction_upstream_duration_seconds_count", oneHost), "3"},
        {backend("junction_upstream_duration_seconds_count", refused), "0"},
        {backend("junction_backend_in_flight", oneHost), "0"},
        {backend("junction_backend_cooldown_remaining_seconds", oneHost, R"(,reason="")"), "0"},
        {fmt::format(R"(junction_requests_busy_total{{listener="{}",route="{}/err"}})", address, address), "0"},
        {fmt::format(R"(junction_queue_wait_seconds_count{{listener="{}",route="{}"}})", address, address), "0"},
        {R"(junction_reloads_total{result="ok"})", "0"},
        {R"(junction_reloads_total{result="failed"})", "0"},
        {"junction_log_lines_dropped_total", "0"},
    });
    // Cooling down for a minute for want of an answer.
    const auto left = backend("junction_backend_cooldown_remaining_seconds", refused, R"(,reason="transport")");
    EXPECT_GT(std::stod(found[left].empty() ? "0" : found[left]), 50) << left << "\nin:\n" << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("user"), std::string::npos);
    // The scrape itself is one (earlier connections may still be closing).
    for (const char* atLeastOne :
         {"junction_requests_in_flight", "junction_connections_open", "junction_received_bytes_total",
          "junction_sent_bytes_total", "process_open_fds", "process_resident_memory_bytes"})
        EXPECT_GE(std::stod(found[atLeastOne]), 1) << atLeastOne;

    auto [status, output] = promtoolCheck(dir, text);
    EXPECT_EQ(status, 0) << output;

    // A reload clears the cooldowns, and the new table counts on in the same series.
    junction->signal(SIGHUP);
    ASSERT_TRUE(junction->waitForLog(fmt::format("[reload] {}: default=2 backends", address)));
    const std::string reloaded = R"(junction_reloads_total{result="ok"})";
    for (int i = 0; i < 500 && (found = samples(text = scrape()))[reloaded] != "1"; ++i)
        std::this_thread::sleep_for(10ms);
    check({
        {backend("junction_backend_up", refused), "1"},
        {reloaded, "1"},
    });
    EXPECT_EQ(get(port, "/")->status, 200);
    found = samples(text = scrape());
    check({
        {requests(address, "2xx"), "4"},
        {backend("junction_backend_attempts_total", refused), "2"},
        {backend("junction_backend_attempts_total", oneHost), "4"},
    });
}

// The query string form of `text`.
std::string queryEscape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

TEST_F(MetricsTest, PrometheusScrapesAndQueriesARate) {
    FakeBackend one("one");
    start(fmt::format(R"({{"listeners":[{{"listen":"{}","backends":[{{"url":"{}","weight":1}}]}}]}})", address,
                      one.url()));
    int prometheusPort = freePort();
    dir.write("prometheus.yml", fmt::format(R"(global:
  scrape_interval: 1s
scrape_configs:
  - job_name: junction
    metrics_path: /ruv/metrics
    static_configs:
      - targets: ['{}']
)",
                                            address));
    Subprocess prometheus(dir, "prometheus",
                          {"--config.file=prometheus.yml", "--storage.tsdb.path=prometheus-data",
                           fmt::format("--web.listen-address=127.0.0.1:{}", prometheusPort)},
                          {}, "prometheus.log");
    ASSERT_TRUE(prometheus.waitForLog("Server is ready to receive web requests", 60s))
        << "prometheus (Debian package prometheus) did not start:\n"
        << prometheus.log();

    // Traffic and queries take turns until the rate shows, for a minute at most.
    const std::string query =
        "/api/v1/query?query=" + queryEscape(R"(sum(rate(junction_requests_total{code="2xx"}[5s])))");
    double rate = 0;
    for (int turn = 0; turn < 120 && rate <= 0; ++turn) {
        for (int i = 0; i < 5; ++i) get(port, "/");
        std::this_thread::sleep_for(500ms);
        auto reply = get(prometheusPort, query);
        if (!reply || reply->status != 200) continue;
        auto result = boost::json::parse(reply->body).at("data").at("result").as_array();
        if (!result.empty()) rate = std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
    }
    EXPECT_GT(rate, 0) << prometheus.log();
}

}  // namespace
}  // namespace junction::testing
