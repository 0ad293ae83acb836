#include "pool/lb_state.hpp"

#include <cctype>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/fakes.hpp"
#include "manual_clock.hpp"

namespace junction::pool {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr std::int64_t maxWeight = std::numeric_limits<std::int64_t>::max();

// A backend named by one letter: "a.test:80" is A.
config::BackendConfig backend(char name, std::int64_t weight = 0, bool disabled = false) {
    return {.URL = std::string(1, name) + ".test:80", .Weight = weight, .Disabled = disabled};
}

std::unique_ptr<lbState> build(const std::vector<config::BackendConfig>& bcs,
                               std::chrono::nanoseconds cooldown = 1h) {
    auto lb = buildLB(bcs, cooldown);
    EXPECT_TRUE(lb.has_value()) << lb.error().message();
    return lb ? std::move(*lb) : nullptr;
}

char nameOf(const Backend* b) { return b == nullptr ? '-' : static_cast<char>(std::toupper(b->URL.host[0])); }

// The names the next n picks give, "-" for none.
std::string picks(const lbState& lb, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += nameOf(lb.pick());
    return out;
}

Backend& named(const lbState& lb, char name) {
    for (const auto& b : lb.backends)
        if (nameOf(b.get()) == name) return *b;
    throw std::out_of_range(std::string("no backend ") + name);
}

// Silences the cooldown lines of markDead.
void cool(const lbState& lb, std::string_view names) {
    fixtures::StderrCapture quiet;
    for (char name : names) named(lb, name).markDead();
}

TEST(BuildLB, EmptyListGivesNoPoolAndNoError) {
    auto lb = buildLB({}, 1s);
    ASSERT_TRUE(lb.has_value());
    EXPECT_EQ(*lb, nullptr);
    EXPECT_EQ(lbSize(nullptr), 0u);
}

struct RotationCase {
    const char* name;
    std::vector<config::BackendConfig> backends;
    std::string cooling;  // marked dead before picking
    std::vector<std::int64_t> weights;  // weightOf, in declaration order
    std::string picks;    // on a new pool
};

class Rotation : public testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, WeightsAndPickSequence) {
    const auto& c = GetParam();
    auto lb = build(c.backends);
    cool(*lb, c.cooling);
    ASSERT_EQ(lbSize(lb.get()), c.backends.size());
    std::vector<std::int64_t> weights;
    for (const auto& b : lb->backends) weights.push_back(lb->weightOf(b.get()));
    EXPECT_EQ(weights, c.weights);
    EXPECT_EQ(picks(*lb, static_cast<int>(c.picks.size())), c.picks);
}

INSTANTIATE_TEST_SUITE_P(
    Pool, Rotation,
    testing::Values(
        RotationCase{"WeightedRuns", {backend('a', 3), backend('b', 1)}, "", {3, 1}, "AAABAAABA"},
        RotationCase{"DisabledHasNoSlotsZeroWeightHasOne",
                     {backend('a', 3), backend('b', 1), backend('c', 2, true), backend('d', 0)},
                     "",
                     {3, 1, 0, 1},
                     "AAABDAAABD"},
        RotationCase{"NegativeWeightCountsAsOne", {backend('a', -7), backend('b', 2)}, "", {1, 2}, "ABBABB"},
        RotationCase{"ScanMovesPastCoolingBackend",
                     {backend('a'), backend('b'), backend('c')},
                     "B",
                     {1, 1, 1},
                     "ACCACC"},
        RotationCase{"OnlyAvailableBackendTakesEveryPick", {backend('a', 3), backend('b', 1)}, "A", {3, 1}, "BBBBB"},
        RotationCase{"EverythingCoolingGivesNone", {backend('a', 2), backend('b')}, "AB", {2, 1}, "---"},
        RotationCase{"AllDisabledGivesNone", {backend('a', 1, true), backend('b', 4, true)}, "", {0, 0}, "---"},
        // A trillion slots cost one entry, and a scan crosses them at once.
        RotationCase{"HugeWeightIsOneRun", {backend('a', 1'000'000'000'000), backend('b')}, "", {1'000'000'000'000, 1},
                     "AAAA"},
        RotationCase{"ScanCrossesHugeCoolingRun", {backend('a', 1'000'000'000'000), backend('b')}, "A",
                     {1'000'000'000'000, 1}, "BBB"},
        // Weights summing past 2^64 saturate the rotation: C's run is cut at
        // the limit, D's begins beyond it and D is left to failover.
        RotationCase{"SaturatedRotationStillReachesCrossingRun",
                     {backend('a', maxWeight), backend('b', maxWeight), backend('c', maxWeight), backend('d', 5)},
                     "AB",
                     {maxWeight, maxWeight, maxWeight, 5},
                     "CCC"},
        RotationCase{"RunsBeyondSaturationAreNotPicked",
                     {backend('a', maxWeight), backend('b', maxWeight), backend('c', maxWeight), backend('d', 5)},
                     "ABC",
                     {maxWeight, maxWeight, maxWeight, 5},
                     "--"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pick, CounterAdvancesOncePerPickEvenWhenNothingIsFound) {
    fixtures::ManualClock clock;
    auto lb = build({backend('a'), backend('b'), backend('c')}, 30s);
    cool(*lb, "ABC");
    EXPECT_EQ(picks(*lb, 2), "--");
    clock.advance(30s + 1ns);
    // Cooldowns over, the third pick starts at slot 2.
    EXPECT_EQ(picks(*lb, 1), "C");
}

TEST(PickExcluding, DeclarationOrderSkippingTriedAndUnavailable) {
    auto lb = build({backend('a', 1), backend('b', 1, true), backend('c', 9), backend('d', 1), backend('e')});
    cool(*lb, "D");
    const Backend* a = &named(*lb, 'A');
    const Backend* c = &named(*lb, 'C');
    const Backend* e = &named(*lb, 'E');
    EXPECT_EQ(nameOf(lb->pickExcluding({})), 'A');
    EXPECT_EQ(nameOf(lb->pickExcluding({a})), 'C');
    EXPECT_EQ(nameOf(lb->pickExcluding({c, a})), 'E');
    EXPECT_EQ(nameOf(lb->pickExcluding({a, c, e})), '-');
}

TEST(PickExcluding, TellsBackendsApartByIdentityNotUrl) {
    auto lb = build({backend('a'), backend('a')});
    ASSERT_EQ(lb->backends.size(), 2u);
    const Backend* first = lb->backends[0].get();
    EXPECT_EQ(lb->pickExcluding({first}), lb->backends[1].get());
    // Each has its own cooldown.
    cool(*lb, "A");  // marks the first one named A
    EXPECT_FALSE(lb->backends[0]->isAvailable());
    EXPECT_TRUE(lb->backends[1]->isAvailable());
}

struct AddressCase {
    std::string configured;
    std::string scheme;
    std::string host;
};

TEST(BuildLB, AddressWithoutHttpPrefixIsReachedOverPlainHttp) {
    const AddressCase cases[] = {
        {"127.0.0.1:8080", "http", "127.0.0.1:8080"},
        {"https://secure.test:8443", "https", "secure.test:8443"},
        {"http://plain.test/base", "http", "plain.test"},
    };
    for (const auto& c : cases) {
        auto lb = build({{.URL = c.configured}});
        ASSERT_NE(lb, nullptr) << c.configured;
        EXPECT_EQ(lb->backends[0]->URL.scheme, c.scheme) << c.configured;
        EXPECT_EQ(lb->backends[0]->URL.host, c.host) << c.configured;
    }
}

TEST(BuildLB, InjectedHeaderKeysAreTrimmedAndCanonicalValuesKeptAsWritten) {
    auto lb = build({{.URL = "a.test", .Headers = {{"  x-api-key ", " secret value "}, {"   ", "ignored"}}}});
    ASSERT_NE(lb, nullptr);
    const auto& injected = lb->backends[0]->injectedHeaders;
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected.begin()->name, "X-Api-Key");
    EXPECT_EQ(injected.begin()->value, " secret value ");
}

TEST(BuildLB, UnparsableUrlFailsQuotingTheTextAsConfigured) {
    auto lb = buildLB({backend('a'), {.URL = "host.test:abc"}, backend('c')}, 1s);
    ASSERT_FALSE(lb.has_value());
    EXPECT_THAT(lb.error().message(), testing::StartsWith("invalid backend url \"host.test:abc\": "));
    EXPECT_NE(lb.error().cause(), nullptr);
}

TEST(BuildLB, ErrorNeverShowsThePassword) {
    auto lb = buildLB({{.URL = "http://user:s3cret@host.test:abc"}}, 1s);
    ASSERT_FALSE(lb.has_value());
    EXPECT_THAT(lb.error().message(), HasSubstr("invalid backend url \"http://user:"));
    EXPECT_THAT(lb.error().message(), Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace junction::pool
