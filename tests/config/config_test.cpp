/*
 * Runs three tables of cases against the configuration types: folding a top-level address and pool
 * into the listener list, deciding whether a proxy is set, and turning seconds into nanoseconds.
 * Failed expectations print the case's name or input and let the loop go on, so one run shows the
 * other failing cases too.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace junction::config {
namespace {

TEST(NormalizeTest, FoldsTheOlderSingleListenerForm) {
    const std::vector<BackendConfig> pool = {BackendConfig{.URL = "http://127.0.0.1:9001", .Weight = 1}};
    const ListenerConfig existing{.Listen = ":7000"};
    struct Case {
        std::string name;
        Config in;
        std::vector<ListenerConfig> listeners;
    };
    for (const auto& c : {
             Case{"listen and backends",
                  Config{.Listen = " :9000", .Backends = pool},
                  {ListenerConfig{.Listen = " :9000", .Backends = pool}}},
             Case{"backends only", Config{.Backends = pool}, {ListenerConfig{.Listen = ":18001", .Backends = pool}}},
             Case{"listen only", Config{.Listen = ":9000"}, {ListenerConfig{.Listen = ":9000"}}},
             Case{"listeners win", Config{.Listeners = {existing}, .Listen = ":9000", .Backends = pool}, {existing}},
             Case{"nothing", Config{}, {}},
         }) {
        // normalize() changes the object in place and the table entry is const, so it works on a
        // copy.
        Config cfg = c.in;
        cfg.normalize();
        EXPECT_EQ(cfg.Listeners, c.listeners) << c.name;
        // The older fields must end up empty even when the listeners win and their values are
        // dropped; otherwise two forms would remain side by side.
        EXPECT_EQ(cfg.Listen, "") << c.name;
        EXPECT_TRUE(cfg.Backends.empty()) << c.name;
    }
}

TEST(ProxyConfigTest, EnabledByEitherProxyValueButNotByTheBypassList) {
    struct Case {
        ProxyConfig proxy;
        bool enabled;
    };
    // Values made of blanks count as unset, while " proxy:3128 " with blanks around it still
    // enables the proxy.
    for (const auto& [proxy, enabled] : {
             Case{{}, false},
             Case{{.NoProxy = "*"}, false},
             Case{{.HTTPSProxy = " \t", .HTTPProxy = "\n "}, false},
             Case{{.HTTPSProxy = " proxy:3128 "}, true},
             Case{{.HTTPProxy = "proxy:3128"}, true},
         }) {
        EXPECT_EQ(proxy.enabled(), enabled) << proxy.HTTPSProxy << "|" << proxy.HTTPProxy;
    }
}

TEST(CooldownDurationTest, ConvertsSecondsAndSaturates) {
    using std::chrono::nanoseconds;
    // INT64_MAX nanoseconds are 9223372036.854775807 seconds, so 9223372036 still converts exactly
    // and one second more has to saturate.
    constexpr std::int64_t largestSeconds = 9223372036;  // max nanoseconds / 1e9
    struct Case {
        std::int64_t seconds;
        nanoseconds duration;
    };
    for (auto [seconds, duration] : {
             Case{30, nanoseconds(30'000'000'000)},
             Case{0, nanoseconds(0)},
             Case{-2, nanoseconds(-2'000'000'000)},
             Case{largestSeconds, nanoseconds(largestSeconds * 1'000'000'000)},
             Case{largestSeconds + 1, nanoseconds::max()},
             Case{INT64_MAX, nanoseconds::max()},
             Case{-largestSeconds, nanoseconds(-largestSeconds * 1'000'000'000)},
             Case{-largestSeconds - 1, nanoseconds::min()},
             Case{INT64_MIN, nanoseconds::min()},
         }) {
        EXPECT_EQ(cooldownDuration(seconds), duration) << seconds;
    }
}

}  // namespace
}  // namespace junction::config
