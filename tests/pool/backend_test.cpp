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

const std::regex restLine(R"(\[circuit\] backend 127\.0\.0\.1:9 answered (\d+), cooldown until \d\d:\d\d:\d\d)");

std::uint64_t cooldownsCounted(const Backend& b) { return metrics::local().backends.at(b.series).cooldowns.read(); }

// One step on a backend with a 30 s cooldown, under a manual clock: the
// clock moves by `advance`, then a mark (rest 0s) or a rest of `rest`.
struct CooldownStep {
    std::chrono::nanoseconds advance;
    std::chrono::nanoseconds rest;  // 0: markDead(status)
    int status;
    std::chrono::nanoseconds endsIn;  // the deadline after the step, from the step's time
    std::string reason;
    bool logged;  // and counted
};

struct CooldownStory {
    const char* name;
    std::vector<CooldownStep> steps;
};

class CooldownSteps : public testing::TestWithParam<CooldownStory> {};

TEST_P(CooldownSteps, RestExtendsButNeverShortensAndMarkLeavesARunningCooldownAlone) {
    fixtures::ManualClock clock;
    OneBackend one(30s);
    fixtures::StderrCapture log;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const auto& step = GetParam().steps[i];
        clock.advance(step.advance);
        auto counted = cooldownsCounted(one.backend);
        auto lines = log.lines().size();
        if (step.rest == 0ns)
            one.backend.markDead(step.status);
        else
            one.backend.restFor(step.rest, step.status);
        Cooldown cooldown = one.backend.cooldown();
        EXPECT_EQ(cooldown.until.mono, TimePoint::now().mono + step.endsIn) << "step " << i;
        EXPECT_EQ(cooldown.until.wall, TimePoint::now().wall + step.endsIn) << "step " << i;
        EXPECT_EQ(one.backend.deadUntilTime().mono, cooldown.until.mono) << "step " << i;
        EXPECT_EQ(cooldown.reason(), step.reason) << "step " << i;
        EXPECT_EQ(log.lines().size() - lines, step.logged ? 1u : 0u) << "step " << i;
        EXPECT_EQ(cooldownsCounted(one.backend) - counted, step.logged ? 1u : 0u) << "step " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Backend, CooldownSteps,
    testing::Values(
        CooldownStory{"RestOnAFreshBackend", {{0s, 60s, 429, 60s, "status 429", true}}},
        CooldownStory{"ShorterRestKeepsTheLongerOne",
                      {{0s, 60s, 429, 60s, "status 429", true}, {10s, 20s, 503, 50s, "status 429", false}}},
        CooldownStory{"RestEndingAtTheSameInstantChangesNothing",
                      {{0s, 60s, 429, 60s, "status 429", true}, {10s, 50s, 503, 50s, "status 429", false}}},
        CooldownStory{"LongerRestExtendsAndTakesItsCause",
                      {{0s, 60s, 429, 60s, "status 429", true}, {10s, 120s, 503, 120s, "status 503", true}}},
        CooldownStory{"RestExtendsAMark",
                      {{0s, 0s, 0, 30s, "transport", true}, {5s, 60s, 429, 60s, "status 429", true}}},
        CooldownStory{"RestShorterThanAMarkKeepsIt",
                      {{0s, 0s, 502, 30s, "status 502", true}, {5s, 10s, 429, 25s, "status 502", false}}},
        CooldownStory{"MarkLeavesALongerRestAlone",
                      {{0s, 60s, 429, 60s, "status 429", true}, {40s, 0s, 0, 20s, "status 429", false}}},
        CooldownStory{"MarkAfterARestEndedStartsItsOwn",
                      {{0s, 60s, 429, 60s, "status 429", true}, {60s + 1ns, 0s, 503, 30s, "status 503", true}}},
        CooldownStory{"RestIsHeldAtADay", {{0s, 48h, 429, 24h, "status 429", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cooldown, ReasonIsEmptyUntilTheFirstCooldown) {
    OneBackend one(1h);
    EXPECT_EQ(one.backend.cooldown().reason(), "");
    EXPECT_TRUE(one.backend.cooldown().until.isZero());
}

TEST(Cooldown, RestLogsStatusAndDeadlineAndEndsLikeAMark) {
    fixtures::ManualClock clock;
    OneBackend one(1h);
    fixtures::StderrCapture log;
    one.backend.restFor(90s, 429);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, restLine)) << lines[0];
    EXPECT_EQ(match[1], "429");
    EXPECT_THAT(lines[0], ::testing::EndsWith(clockTime(one.backend.deadUntilTime().wall)));
    clock.advance(90s);
    EXPECT_FALSE(one.backend.isAvailable()) << "available at its deadline";
    clock.advance(1ns);
    EXPECT_TRUE(one.backend.isAvailable());
}

// Forwarding holds an InFlight around each attempt; only backends that are
// limited, or in a pool that balances by attempts in flight, count them.
TEST(InFlight, CountedOnlyWithALimitOrWhenAskedTo) {
    struct Case {
        std::int64_t maxInFlight;
        bool countInFlight;
        std::int64_t whileTwoHeld;
    };
    for (const auto& c : {Case{0, false, 0}, Case{0, true, 2}, Case{5, false, 2}, Case{5, true, 2}}) {
        Backend b(*http::parseUrl("http://127.0.0.1:9"), {}, 1, false, 1s, c.maxInFlight, c.countInFlight);
        {
            Backend::InFlight first(b);
            Backend::InFlight second(b);
            EXPECT_EQ(b.inFlight(), c.whileTwoHeld) << c.maxInFlight << " " << c.countInFlight;
        }
        EXPECT_EQ(b.inFlight(), 0) << c.maxInFlight << " " << c.countInFlight;
    }
}

TEST(InFlight, BackendAtItsLimitHasNoRoomAndIsStillAvailable) {
    Backend b(*http::parseUrl("http://127.0.0.1:9"), {}, 1, false, 1s, 2);
    Backend::InFlight first(b);
    EXPECT_TRUE(b.hasRoom());
    EXPECT_TRUE(b.canTakeAttempt());
    {
        Backend::InFlight second(b);
        EXPECT_FALSE(b.hasRoom());
        EXPECT_FALSE(b.canTakeAttempt());
        EXPECT_TRUE(b.isAvailable());
    }
    EXPECT_TRUE(b.canTakeAttempt());
}

}  // namespace
}  // namespace junction::pool
