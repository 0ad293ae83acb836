#include "pool/lb_state.hpp"

#include <cctype>
#include <chrono>
#include <limits>
#include <map>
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

std::unique_ptr<lbState> build(const std::vector<config::BackendConfig>& bcs, std::chrono::nanoseconds cooldown = 1h,
                               Balance balance = Balance::rotation) {
    auto lb = buildLB(bcs, cooldown, balance);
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
    std::string cooling;                // marked dead before picking
    std::vector<std::int64_t> weights;  // weightOf, in declaration order
    std::string picks;                  // on a new pool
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
        RotationCase{
            "ScanMovesPastCoolingBackend", {backend('a'), backend('b'), backend('c')}, "B", {1, 1, 1}, "ACCACC"},
        RotationCase{"OnlyAvailableBackendTakesEveryPick", {backend('a', 3), backend('b', 1)}, "A", {3, 1}, "BBBBB"},
        RotationCase{"EverythingCoolingGivesNone", {backend('a', 2), backend('b')}, "AB", {2, 1}, "---"},
        RotationCase{"AllDisabledGivesNone", {backend('a', 1, true), backend('b', 4, true)}, "", {0, 0}, "---"},
        // A trillion slots cost one entry, and a scan crosses them at once.
        RotationCase{
            "HugeWeightIsOneRun", {backend('a', 1'000'000'000'000), backend('b')}, "", {1'000'000'000'000, 1}, "AAAA"},
        RotationCase{"ScanCrossesHugeCoolingRun",
                     {backend('a', 1'000'000'000'000), backend('b')},
                     "A",
                     {1'000'000'000'000, 1},
                     "BBB"},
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

// A backend named by one letter, with its weight and its limit of attempts
// in flight.
struct Member {
    char name;
    std::int64_t weight = 1;
    std::int64_t maxInFlight = 0;
};

std::unique_ptr<lbState> poolOf(Balance balance, const std::vector<Member>& members) {
    std::vector<config::BackendConfig> bcs;
    for (const auto& m : members)
        bcs.push_back({.URL = std::string(1, m.name) + ".test:80", .Weight = m.weight, .MaxInFlight = m.maxInFlight});
    return build(bcs, 1h, balance);
}

// Attempts held in flight on named backends for as long as it lives:
// "AAB" holds two on A and one on B.
class Held {
public:
    Held(const lbState& lb, std::string_view names) {
        for (char name : names) held_.push_back(std::make_unique<Backend::InFlight>(named(lb, name)));
    }

private:
    std::vector<std::unique_ptr<Backend::InFlight>> held_;
};

struct LeastRequestsCase {
    const char* name;
    std::vector<Member> members;
    std::string inFlight;  // attempts held, by name
    std::string cooling;
    std::string picks;  // the same whatever the draws
};

class LeastRequests : public testing::TestWithParam<LeastRequestsCase> {};

TEST_P(LeastRequests, FewerInFlightPerUnitOfWeightWins) {
    const auto& c = GetParam();
    auto lb = poolOf(Balance::leastRequests, c.members);
    Held held(*lb, c.inFlight);
    cool(*lb, c.cooling);
    seedDrawsForTests(42);
    EXPECT_EQ(picks(*lb, static_cast<int>(c.picks.size())), c.picks);
}

INSTANTIATE_TEST_SUITE_P(
    Pool, LeastRequests,
    testing::Values(
        // With two candidates both are always drawn.
        LeastRequestsCase{"FewerInFlightWins", {{'a'}, {'b'}}, "BBB", "", "AAAAAA"},
        // More on A, but fewer per unit of weight: 2 / 3 against 1.
        LeastRequestsCase{"HeavierWeightCarriesMore", {{'a', 3}, {'b', 1}}, "AAB", "", "AAAAAA"},
        // Fewer on A, but more per unit of weight: 2 against 3 / 3.
        LeastRequestsCase{"LoadIsCountedPerUnitOfWeight", {{'a', 1}, {'b', 3}}, "AABBB", "", "BBBBBB"},
        LeastRequestsCase{"OnlyAvailableBackendTakesEveryPick", {{'a'}, {'b'}}, "AAAA", "B", "AAAA"},
        LeastRequestsCase{"BackendAtItsLimitIsPassedOver", {{'a', 1, 1}, {'b'}}, "ABBBB", "", "BBBB"},
        LeastRequestsCase{"AllCoolingGivesNone", {{'a'}, {'b'}}, "", "AB", "--"},
        LeastRequestsCase{"AllAtTheirLimitGivesNone", {{'a', 1, 1}, {'b', 1, 2}}, "ABB", "", "--"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shares of the first attempts over many picks, from fixed draws.
std::map<char, double> shares(const lbState& lb, int n) {
    std::map<char, double> out;
    for (int i = 0; i < n; ++i) out[nameOf(lb.pick())] += 1.0 / n;
    return out;
}

TEST(LeastRequests, EqualLoadsGoToTheFirstDrawnSoInProportionToWeight) {
    auto lb = poolOf(Balance::leastRequests, {{'a', 1}, {'b', 2}, {'c', 3}, {'d', 4}});
    seedDrawsForTests(7);
    auto share = shares(*lb, 100'000);
    EXPECT_NEAR(share['A'], 0.1, 0.01);
    EXPECT_NEAR(share['B'], 0.2, 0.01);
    EXPECT_NEAR(share['C'], 0.3, 0.01);
    EXPECT_NEAR(share['D'], 0.4, 0.01);
}

// Loads A < B < C: B is picked exactly when the pair drawn is {B, C}. With
// weights 1, 1, 2 (of 4) that pair comes with 1/4 * 2/3 + 2/4 * 1/2 = 5/12
// when the second draw leaves out the first and weighs the rest.
TEST(LeastRequests, SecondDrawIsAnotherBackendInProportionToWeight) {
    auto lb = poolOf(Balance::leastRequests, {{'a', 1}, {'b', 1}, {'c', 2}});
    Held held(*lb, "BCCCCC");
    seedDrawsForTests(11);
    auto share = shares(*lb, 100'000);
    EXPECT_NEAR(share['B'], 5.0 / 12, 0.01);
    EXPECT_NEAR(share['A'], 7.0 / 12, 0.01);
    EXPECT_EQ(share['C'], 0);
}

TEST(LeastRequests, SameSeedSameSequence) {
    auto lb = poolOf(Balance::leastRequests, {{'a', 2}, {'b', 3}, {'c', 5}});
    seedDrawsForTests(3);
    std::string first = picks(*lb, 40);
    seedDrawsForTests(3);
    EXPECT_EQ(picks(*lb, 40), first);
    EXPECT_NE(first.find_first_not_of(first[0]), std::string::npos) << first;
}

TEST(LeastRequests, FailoverKeepsDeclarationOrder) {
    auto lb = poolOf(Balance::leastRequests, {{'a'}, {'b', 9}, {'c'}});
    Held held(*lb, "AAAA");
    EXPECT_EQ(nameOf(lb->pickExcluding({})), 'A');
    EXPECT_EQ(nameOf(lb->pickExcluding({&named(*lb, 'A')})), 'B');
}

TEST(Limit, RotationPassesOverABackendAtItsLimitWithoutMarkingIt) {
    auto lb = poolOf(Balance::rotation, {{'a', 1, 1}, {'b'}, {'c'}});
    fixtures::StderrCapture log;
    {
        Held held(*lb, "A");
        EXPECT_EQ(picks(*lb, 6), "BBCBBC");
    }
    EXPECT_EQ(picks(*lb, 3), "ABC");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(named(*lb, 'A').cooldown().until.isZero());
}

TEST(Limit, FailoverPassesOverABackendAtItsLimit) {
    auto lb = poolOf(Balance::rotation, {{'a', 1, 2}, {'b', 1, 1}, {'c'}});
    Held held(*lb, "AAB");
    EXPECT_EQ(nameOf(lb->pickExcluding({})), 'C');
    EXPECT_EQ(nameOf(lb->pickExcluding({&named(*lb, 'C')})), '-');
}

// When pick gives none, a busy backend is one that will take attempts again
// as soon as one of its own ends, without any cooldown to wait for.
TEST(Limit, BusyMeansAvailableButAtItsLimit) {
    struct Case {
        const char* name;
        std::string inFlight, cooling;
        bool busy;
    };
    for (const auto& c : {Case{"AllAtTheirLimit", "AB", "", true}, Case{"OneAtItsLimitOneCooling", "A", "B", true},
                          Case{"AllCooling", "", "AB", false}, Case{"AtItsLimitAndCooling", "AB", "AB", false},
                          Case{"NoneAtItsLimit", "", "", false}}) {
        auto lb = poolOf(Balance::rotation, {{'a', 1, 1}, {'b', 1, 1}});
        Held held(*lb, c.inFlight);
        cool(*lb, c.cooling);
        EXPECT_EQ(lb->hasBusyBackend(), c.busy) << c.name;
    }
}

TEST(BuildLB, CountsAttemptsInFlightOnlyWhenBalancingByThemOrLimited) {
    struct Case {
        Balance balance;
        std::int64_t maxInFlight;
        std::int64_t counted;
    };
    for (const auto& c :
         {Case{Balance::rotation, 0, 0}, Case{Balance::leastRequests, 0, 1}, Case{Balance::rotation, 3, 1}}) {
        auto lb = poolOf(c.balance, {{'a', 1, c.maxInFlight}});
        Backend::InFlight attempt(named(*lb, 'A'));
        EXPECT_EQ(named(*lb, 'A').inFlight(), c.counted) << c.maxInFlight;
        EXPECT_EQ(named(*lb, 'A').maxInFlight, c.maxInFlight);
        EXPECT_EQ(lb->balance, c.balance);
    }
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
