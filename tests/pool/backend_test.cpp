/*
 * Checks how a single backend goes into cooldown and comes back. markDead sets a deadline,
 * isAvailable compares the clock with it, and deadUntilTime shows it as a monotonic and a wall
 * clock time. Tests build a OneBackend with the cooldown they need, mark it, and compare the
 * deadline with the log line captured from stderr. Most run on the real clock and therefore check
 * ranges; the test of the exact boundary moves a manual clock.
 */
#include "pool/backend.hpp"

#include <chrono>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/fakes.hpp"
#include "log/format.hpp"
#include "manual_clock.hpp"
#include "pool/lb_state.hpp"

namespace junction::pool {
namespace {

using namespace std::chrono_literals;

// One backend on 127.0.0.1:9 with the given cooldown; never contacted.
struct OneBackend {
    explicit OneBackend(std::chrono::nanoseconds cooldown, bool disabled = false)
        : lb(std::move(*buildLB({{.URL = "127.0.0.1:9", .Disabled = disabled}}, cooldown))),
          backend(*lb->backends[0]) {}
    // Must stay declared before `backend`, which refers into the pool and is initialized from it.
    std::unique_ptr<lbState> lb;
    Backend& backend;
};

const std::regex cooldownLine(R"(\[circuit\] backend 127\.0\.0\.1:9 unavailable, cooldown until \d\d:\d\d:\d\d)");

TEST(Cooldown, NeverMarkedBackendIsAvailable) {
    OneBackend one(1h);
    EXPECT_TRUE(one.backend.isAvailable());
    EXPECT_TRUE(one.backend.deadUntilTime().isZero());
}

TEST(Cooldown, DisabledBackendIsNeverAvailable) {
    OneBackend one(1h, true);
    EXPECT_FALSE(one.backend.isAvailable());
}

TEST(Cooldown, SecondMarkWithinCooldownKeepsFirstDeadlineAndLogsNothing) {
    OneBackend one(1h);
    fixtures::StderrCapture log;
    auto before = std::chrono::system_clock::now();
    one.backend.markDead();
    TimePoint first = one.backend.deadUntilTime();
    one.backend.markDead();

    EXPECT_FALSE(one.backend.isAvailable());
    EXPECT_EQ(one.backend.deadUntilTime().mono, first.mono);
    // The real clock moves during the test, so the deadline is pinned between the times read
    // before and after marking, each plus one hour.
    EXPECT_GE(first.wall, before + 1h);
    EXPECT_LE(first.wall, std::chrono::system_clock::now() + 1h);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], cooldownLine)) << lines[0];
    EXPECT_THAT(lines[0], ::testing::EndsWith(clockTime(first.wall)));
}

// The deadline itself still counts as cooldown: out of service at 50 ms, back at 50 ms and 1 ns.
// The second mark then counts from that moment, not from the old deadline.
TEST(Cooldown, MarkAfterDeadlineStartsNewCooldownFromNow) {
    fixtures::ManualClock clock;
    OneBackend one(50ms);
    fixtures::StderrCapture log;
    one.backend.markDead();
    TimePoint first = one.backend.deadUntilTime();
    clock.advance(50ms);
    EXPECT_FALSE(one.backend.isAvailable()) << "available at its deadline";
    clock.advance(1ns);
    ASSERT_TRUE(one.backend.isAvailable());

    one.backend.markDead();
    EXPECT_FALSE(one.backend.isAvailable());
    EXPECT_EQ(one.backend.deadUntilTime().mono, first.mono + 1ns + 50ms);
    EXPECT_EQ(one.backend.deadUntilTime().wall, first.wall + 1ns + 50ms);
    EXPECT_EQ(log.lines().size(), 2u);
}

// A cooldown of 0 or below never keeps a backend out of service, but every
// mark is logged with a deadline at or before the time of logging.
TEST(Cooldown, ZeroAndNegativeCooldownsLogEveryMarkAndKeepBackendAvailable) {
    // The lowest nanosecond count puts the deadline about 292 years back.
    for (auto cooldown : {0ns, -std::chrono::nanoseconds(1h), std::chrono::nanoseconds::min()}) {
        OneBackend one(cooldown);
        fixtures::StderrCapture log;
        for (int i = 0; i < 3; ++i) {
            one.backend.markDead();
            EXPECT_LE(one.backend.deadUntilTime().wall, std::chrono::system_clock::now());
        }
        EXPECT_TRUE(one.backend.isAvailable()) << cooldown.count();
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 3u) << cooldown.count();
        for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, cooldownLine)) << line;
    }
}

// The cooldown is the largest 64-bit count, about 292 years, so adding the current time would
// overflow. A wrapped deadline would lie in the past and leave the backend available.
TEST(Cooldown, HugeCooldownSaturatesInsteadOfWrappingIntoThePast) {
    OneBackend one(std::chrono::nanoseconds::max());
    fixtures::StderrCapture quiet;
    one.backend.markDead();
    EXPECT_FALSE(one.backend.isAvailable());
    EXPECT_GT(one.backend.deadUntilTime().wall, std::chrono::system_clock::now() + 24h * 365 * 100);
}

}  // namespace
}  // namespace junction::pool
