// GET /ruv/metrics as written from counters fed here: the families of
// answers, retries, busy refusals, queue waits, attempts in flight and
// cooldowns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <sstream>

#include "admin/admin.hpp"
#include "pool/backend.hpp"
#include "routing/listener_state.hpp"
#include "server/proxy.hpp"

namespace junction::admin {
namespace {

using namespace std::chrono_literals;

// Samples by their series ("name{labels}"), and the HELP and TYPE lines.
struct Scrape {
    std::map<std::string, std::string> samples;
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
};

Scrape scrape(const std::string& text) {
    Scrape found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string hash, kind, name, type;
        if (line.starts_with("# TYPE ")) {
            words >> hash >> kind >> name >> type;
            found.types[name] = type;
        } else if (line.starts_with("# HELP ")) {
            words >> hash >> kind >> name;
            found.helped.insert(name);
        } else if (!line.empty()) {
            auto space = line.rfind(' ');
            found.samples[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return found;
}

// The same backend in the default pool and a path route, with a limit of
// attempts in flight in each, and another without a limit.
config::Config pools() {
    config::Config cfg{.CooldownSeconds = 30};
    cfg.Listeners.push_back({.Listen = "127.0.0.1:8095",
                             .Backends = {{.URL = "http://127.0.0.1:9031", .Weight = 1, .MaxInFlight = 4},
                                          {.URL = "http://127.0.0.1:9032", .Weight = 1}}});
    cfg.Listeners.back().Routes.push_back({.Prefix = "/v1",
                                           .Backends = std::vector<config::BackendConfig>{
                                               {.URL = "http://127.0.0.1:9031", .Weight = 1, .MaxInFlight = 2}}});
    return cfg;
}

TEST(MetricsReport, WritesAnswersRetriesBusyRefusalsQueueWaitsInFlightAndCooldowns) {
    auto proxy = server::NewProxy(pools());
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
    auto snapshot = (*proxy)->snapshot();
    const auto& table = *snapshot->tables.at(0);
    const pool::Backend& inDefault = *table.defaultLB->backends.at(0);
    const pool::Backend& inRoute = *table.routes.at(0).state->backends.at(0);
    const pool::Backend& other = *table.defaultLB->backends.at(1);

    auto& counters = metrics::local();
    auto& backend = counters.backends.at(inDefault.series);
    for (int status : {101, 200, 204, 429, 503, 503}) backend.answers[metrics::answerClass(status)].add();
    backend.attempts.add(6);
    backend.retries[std::to_underlying(metrics::RetryReason::status)].add(2);
    backend.retries[std::to_underlying(metrics::RetryReason::resent)].add();
    auto& route = counters.routes.at(table.routes.at(0).series);
    route.busyRefusals.add(3);
    route.queueWait.observe(3ms);
    route.queueWait.observe(2s);
    pool::Backend::InFlight first(inDefault), second(inRoute);
    inRoute.restFor(20s, 429);
    other.markDead();

    const auto text = metricsReport(**proxy);
    auto found = scrape(text);
    const std::string a = R"(backend="127.0.0.1:9031")", b = R"(backend="127.0.0.1:9032")";
    const std::string v1 = R"(listener="127.0.0.1:8095",route="127.0.0.1:8095/v1")";
    const std::map<std::string, std::string> expected = {
        {"junction_backend_answers_total{" + a + R"(,code="1xx"})", "1"},
        {"junction_backend_answers_total{" + a + R"(,code="2xx"})", "2"},
        {"junction_backend_answers_total{" + a + R"(,code="3xx"})", "0"},
        {"junction_backend_answers_total{" + a + R"(,code="4xx"})", "1"},
        {"junction_backend_answers_total{" + a + R"(,code="5xx"})", "2"},
        {"junction_backend_retries_total{" + a + R"(,reason="transport"})", "0"},
        {"junction_backend_retries_total{" + a + R"(,reason="status"})", "2"},
        {"junction_backend_retries_total{" + a + R"(,reason="resent"})", "1"},
        {"junction_backend_in_flight{" + a + "}", "2"},  // over both pools
        {"junction_backend_in_flight{" + b + "}", "0"},  // not counted: no limit, rotation
        {"junction_requests_busy_total{" + v1 + "}", "3"},
        {"junction_queue_wait_seconds_bucket{" + v1 + R"(,le="0.0025"})", "0"},
        {"junction_queue_wait_seconds_bucket{" + v1 + R"(,le="0.005"})", "1"},
        {"junction_queue_wait_seconds_bucket{" + v1 + R"(,le="+Inf"})", "2"},
        {"junction_queue_wait_seconds_count{" + v1 + "}", "2"},
    };
    for (const auto& [series, value] : expected) EXPECT_EQ(found.samples[series], value) << series << "\nin:\n" << text;

    // The cooldowns left, with the reason of each: an answer's status, or no answer.
    auto remaining = [&](const std::string& labels) {
        auto sample = found.samples.find("junction_backend_cooldown_remaining_seconds{" + labels + "}");
        return sample == found.samples.end() ? -1.0 : std::stod(sample->second);
    };
    EXPECT_THAT(remaining(a + R"(,reason="status 429")"), testing::AllOf(testing::Gt(19), testing::Le(20)));
    EXPECT_THAT(remaining(b + R"(,reason="transport")"), testing::AllOf(testing::Gt(29), testing::Le(30)));

    for (auto [family, type] : std::map<std::string, std::string>{
             {"junction_backend_answers_total", "counter"},
             {"junction_backend_retries_total", "counter"},
             {"junction_backend_in_flight", "gauge"},
             {"junction_backend_cooldown_remaining_seconds", "gauge"},
             {"junction_requests_busy_total", "counter"},
             {"junction_queue_wait_seconds", "histogram"},
         }) {
        EXPECT_EQ(found.types[family], type) << family;
        EXPECT_TRUE(found.helped.contains(family)) << family;
    }
}

TEST(MetricsReport, ABackendNeverCooledDownHasNoneLeftAndNoReason) {
    config::Config cfg;
    cfg.Listeners.push_back({.Listen = "127.0.0.1:8096", .Backends = {{.URL = "http://127.0.0.1:9033", .Weight = 1}}});
    auto proxy = server::NewProxy(std::move(cfg));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
    auto found = scrape(metricsReport(**proxy));
    EXPECT_EQ(found.samples[R"(junction_backend_cooldown_remaining_seconds{backend="127.0.0.1:9033",reason=""})"], "0");
}

}  // namespace
}  // namespace junction::admin
