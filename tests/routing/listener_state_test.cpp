#include "routing/listener_state.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace junction::routing {
namespace {

using namespace fixtures;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::string goodBackend = "http://127.0.0.1:9000";
const std::string badBackend = "host.test:abc";  // the port is not a number: the URL does not parse
const config::BackendConfig negativeCap{.URL = "http://127.0.0.1:9004", .MaxInFlight = -1};

// Keeps the table's order, so that ElementsAre checks the sorting as well as the contents.
std::vector<std::string> prefixesOf(const listenerState& table) {
    std::vector<std::string> out;
    for (const auto& r : table.routes) out.push_back(r.prefix);
    return out;
}

// The result has one leading slash added if there was none, and no slash at the end. " /api/ " is
// trimmed to "/api/" and then becomes "/api", while the double slash inside "/a//b/" stays. Input
// made up of slashes and white space leaves nothing, and that empty string is what
// buildListenerState refuses.
TEST(NormalisePrefixTest, CanonicalFormOrEmpty) {
    struct Case {
        std::string in, out;
    };
    for (const auto& [in, out] : std::vector<Case>{
             {"api", "/api"},
             {"api/", "/api"},
             {"/api///", "/api"},
             {" /api/ ", "/api"},
             {"\t\u00a0/api\u3000", "/api"},  // Unicode white space is trimmed too
             {"/a//b/", "/a//b"},
             {"/API/./x%2F", "/API/./x%2F"},  // case, dot segments and escapes stay as written
             {"", ""},
             {"   ", ""},
             {"/", ""},
             {" / ", ""},
             {"//", ""},
             {"///", ""},
         }) {
        EXPECT_EQ(normalisePrefix(in), out) << '"' << in << '"';
    }
}

TEST(BuildListenerStateTest, RefusesBadListenersWithTheirMessage) {
    auto with = [](auto change) {
        config::ListenerConfig lc{.Listen = ":8080", .Backends = *backends({goodBackend})};
        change(lc);
        return lc;
    };
    struct Case {
        config::ListenerConfig lc;
        std::string message;
    };
    const std::string emptyPrefix = "listener :8080: route prefix must not be empty or \"/\"";
    std::vector<Case> cases = {
        {with([](auto& lc) { lc.Routes = {pathRouteConfig("")}; }), emptyPrefix},
        {with([](auto& lc) { lc.Routes = {pathRouteConfig("   ")}; }), emptyPrefix},
        {with([](auto& lc) { lc.Routes = {pathRouteConfig(" / ")}; }), emptyPrefix},
        {with([](auto& lc) { lc.Routes = {pathRouteConfig("//")}; }), emptyPrefix},
        {with([](auto& lc) { lc.Routes = {pathRouteConfig("///")}; }), emptyPrefix},
        {with([](auto& lc) { lc.Routes = {pathRouteConfig("/ruv")}; }),
         "listener :8080: route prefix \"/ruv\" is reserved for admin UI"},
        {with([](auto& lc) { lc.Routes = {pathRouteConfig(" ruv ")}; }),
         "listener :8080: route prefix \"/ruv\" is reserved for admin UI"},
        {with([](auto& lc) { lc.Routes = {pathRouteConfig("/ruv/")}; }),
         "listener :8080: route prefix \"/ruv\" is reserved for admin UI"},
        {with([](auto& lc) { lc.Routes = {pathRouteConfig(" /ruv/x ")}; }),
         "listener :8080: route prefix \"/ruv/x\" is reserved for admin UI"},
        {with([](auto& lc) {
             lc.Routes = {pathRouteConfig("api/"), pathRouteConfig("/api")};
         }),
         "listener :8080: duplicate route prefix \"/api\""},
        {with([](auto& lc) {
             lc.Routes = {{" api/ ", backends({})}};
         }),
         "listener :8080 route /api: no backends"},
        {with([](auto& lc) {
             lc.Routes = {{"/api", std::nullopt}};
         }),
         "listener :8080 route /api: no backends"},
        {with([](auto& lc) { lc.CookieRoutes = {cookieRouteConfig("  ", "gold")}; }),
         "listener :8080: cookie_route missing cookie name"},
        {with([](auto& lc) {
             lc.CookieRoutes = {{" tier ", " gold ", backends({})}};
         }),
         "listener :8080 cookie tier= gold : no backends"},
        {with([](auto& lc) { lc.BodyRoutes = {bodyRouteConfig(" ", "gold")}; }),
         "listener :8080: body_route missing field"},
        {with([](auto& lc) { lc.BodyRoutes = {bodyRouteConfig(" user..tier ", "gold")}; }),
         "listener :8080: body_route field \"user..tier\" has empty segment"},
        {with([](auto& lc) { lc.BodyRoutes = {bodyRouteConfig(".user", "gold")}; }),
         "listener :8080: body_route field \".user\" has empty segment"},
        {with([](auto& lc) { lc.BodyRoutes = {bodyRouteConfig("user.", "gold")}; }),
         "listener :8080: body_route field \"user.\" has empty segment"},
        {with([](auto& lc) { lc.BodyRoutes = {bodyRouteConfig(".", "gold")}; }),
         "listener :8080: body_route field \".\" has empty segment"},
        {with([](auto& lc) {
             lc.BodyRoutes = {{" user.tier ", "gold", std::nullopt}};
         }),
         "listener :8080 body user.tier=gold: no backends"},
        {with([](auto& lc) { lc.Backends.clear(); }), "listener :8080: no backends and no routes"},
        {with([](auto& lc) { lc.Balance = "fastest"; }), "listener :8080: unknown balance \"fastest\""},
        {with([](auto& lc) { lc.Balance = "Least_Requests"; }), "listener :8080: unknown balance \"Least_Requests\""},
        {with([](auto& lc) {
             lc.RetryStatuses = {429, 600};
         }),
         "listener :8080: retry status 600 outside 100-599"},
        {with([](auto& lc) { lc.RetryStatuses = {99}; }), "listener :8080: retry status 99 outside 100-599"},
        {with([](auto& lc) { lc.RetryStatuses = {-429}; }), "listener :8080: retry status -429 outside 100-599"},
        {with([](auto& lc) { lc.ResponseTimeoutSeconds = -1; }),
         "listener :8080: response_timeout_seconds must not be negative"},
        {with([](auto& lc) { lc.QueueSeconds = INT64_MIN; }), "listener :8080: queue_seconds must not be negative"},
        {with([](auto& lc) { lc.Backends = {{.URL = "http://u:pw@127.0.0.1:9000", .MaxInFlight = -1}}; }),
         "listener :8080 backend http://u:xxxxx@127.0.0.1:9000: max_in_flight must not be negative"},
        {with([](auto& lc) {
             lc.Routes = {{"api", std::vector{negativeCap}}};
         }),
         "listener :8080 route /api backend http://127.0.0.1:9004: max_in_flight must not be negative"},
        {with([](auto& lc) {
             lc.CookieRoutes = {{" tier ", "gold", std::vector{negativeCap}}};
         }),
         "listener :8080 cookie tier=gold backend http://127.0.0.1:9004: max_in_flight must not be negative"},
        {with([](auto& lc) {
             lc.BodyRoutes = {{"user.tier", "", std::vector{negativeCap}}};
         }),
         "listener :8080 body user.tier= backend http://127.0.0.1:9004: max_in_flight must not be negative"},
    };
    for (const auto& [lc, message] : cases) {
        auto table = buildListenerState(lc, std::chrono::seconds(1), nullptr);
        ASSERT_FALSE(table) << "accepted, expected: " << message;
        EXPECT_EQ(table.error().message(), message);
    }
}

TEST(BuildListenerStateTest, WrapsPoolErrorsWithTheRouteThatOwnsThePool) {
    struct Case {
        config::ListenerConfig lc;
        std::string prefix;
    };
    std::vector<Case> cases = {
        {{.Listen = ":8080", .Backends = *backends({badBackend})}, "listener :8080 default: "},
        {{.Listen = ":8080", .Routes = {pathRouteConfig("api/", badBackend)}}, "listener :8080 route /api: "},
        {{.Listen = ":8080", .CookieRoutes = {cookieRouteConfig(" tier ", "gold", badBackend)}},
         "listener :8080 cookie tier=gold: "},
        {{.Listen = ":8080", .BodyRoutes = {bodyRouteConfig("user.tier", "", badBackend)}},
         "listener :8080 body user.tier=: "},
    };
    for (const auto& [lc, prefix] : cases) {
        auto table = buildListenerState(lc, std::chrono::seconds(1), nullptr);
        ASSERT_FALSE(table) << prefix;
        EXPECT_THAT(table.error().message(), StartsWith(prefix + "invalid backend url"));
        ASSERT_NE(table.error().cause(), nullptr) << "the pool builder's error stays reachable";
        EXPECT_EQ(prefix + table.error().cause()->message(), table.error().message());
    }
}

TEST(BuildListenerStateTest, ReportsTheFirstProblemInCheckOrder) {
    config::ListenerConfig lc{
        .Listen = ":8080",
        .Backends = *backends({badBackend}),
        .Routes = {pathRouteConfig("/")},
        .CookieRoutes = {cookieRouteConfig("", "x")},
        .BodyRoutes = {bodyRouteConfig("a..b", "x")},
    };
    lc.Balance = "fastest";
    auto firstError = [&] { return buildListenerState(lc, std::chrono::seconds(1), nullptr).error().message(); };

    EXPECT_EQ(firstError(), "listener :8080: unknown balance \"fastest\"");
    lc.Balance = "least_requests";
    EXPECT_THAT(firstError(), StartsWith("listener :8080 default: invalid backend url"));
    lc.Backends = {{.URL = badBackend, .MaxInFlight = -1}};
    EXPECT_THAT(firstError(), StartsWith("listener :8080 default: invalid backend url"));
    lc.Backends = *backends({goodBackend});
    EXPECT_EQ(firstError(), "listener :8080: route prefix must not be empty or \"/\"");
    lc.Routes = {pathRouteConfig("/ok")};
    EXPECT_EQ(firstError(), "listener :8080: cookie_route missing cookie name");
    lc.CookieRoutes = {};
    EXPECT_EQ(firstError(), "listener :8080: body_route field \"a..b\" has empty segment");
}

TEST(BuildListenerStateTest, CarriesThePoolPolicyOnTheTable) {
    using Balance = pool::PoolPolicy::Balance;
    config::ListenerConfig lc{.Listen = ":8080", .Backends = *backends({goodBackend})};
    auto table = compile(lc);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->policy, pool::PoolPolicy{}) << "nothing configured: rotation, no retry, no bounds";

    lc.Balance = "rotation";
    EXPECT_EQ(compile(lc)->policy.balance, Balance::rotation);

    lc.Balance = "least_requests";
    lc.RetryStatuses = {503, 100, 429, 503, 599};
    lc.ResponseTimeoutSeconds = 30;
    lc.QueueSeconds = 5;
    lc.Backends = {{.URL = goodBackend, .MaxInFlight = 0}, {.URL = goodBackend, .MaxInFlight = 4}};
    table = compile(lc);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->policy.balance, Balance::leastRequests);
    EXPECT_EQ(table->policy.responseTimeout, std::chrono::seconds(30));
    EXPECT_EQ(table->policy.queueWait, std::chrono::seconds(5));
    EXPECT_EQ(table->policy.retryStatuses.count(), 4u) << "a repeated status counts once";
    for (int status : {100, 429, 503, 599}) EXPECT_TRUE(table->policy.retriesOn(status)) << status;
    for (int status : {-1, 0, 99, 200, 500, 502, 600, 1000}) EXPECT_FALSE(table->policy.retriesOn(status)) << status;
}

// The reserved name has to be the whole first segment, in lower case. "/ruvx" runs on, "/RUV"
// differs in case and "x/ruv" has it second. The expected order follows from the lengths 6, 5 and
// 4 after normalising.
TEST(BuildListenerStateTest, AcceptsPrefixesThatOnlyLookReserved) {
    config::ListenerConfig lc{.Listen = ":8080",
                              .Routes = {pathRouteConfig("/ruvx"), pathRouteConfig("/RUV"), pathRouteConfig("x/ruv")}};
    auto table = compile(lc);
    ASSERT_TRUE(table);
    EXPECT_THAT(prefixesOf(*table), ElementsAre("/x/ruv", "/ruvx", "/RUV"));
}

TEST(BuildListenerStateTest, StoresPathRoutesLongestFirstKeepingOrderOfEqualLengths) {
    config::ListenerConfig lc{
        .Listen = ":8080",
        .Routes = {pathRouteConfig("/a"), pathRouteConfig("/abc"), pathRouteConfig("/xyz"), pathRouteConfig("/ab")}};
    auto table = compile(lc);
    ASSERT_TRUE(table);
    EXPECT_THAT(prefixesOf(*table), ElementsAre("/abc", "/xyz", "/ab", "/a"));
    EXPECT_EQ(table->routes[0].label, ":8080/abc");
}

// Names are trimmed because stray spaces there would never match, whereas values are kept exactly,
// spaces included. Body fields are split at the dots into the path that the JSON lookup follows.
// Labels are built from the trimmed name and the untouched value, and an empty value leaves
// nothing after the equals sign.
TEST(BuildListenerStateTest, StoresRoutesAsNormalisedWithTheirLabels) {
    config::ListenerConfig lc{
        .Listen = ":8080",
        .CookieRoutes = {cookieRouteConfig(" tier ", " gold "), cookieRouteConfig("tier", "")},
        .BodyRoutes = {bodyRouteConfig(" user.tier ", "gold"), bodyRouteConfig("a.b.c", "")},
    };
    auto table = compile(lc);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->defaultLB, nullptr) << "no default backends, no default pool";

    ASSERT_EQ(table->cookieRoutes.size(), 2u);
    EXPECT_EQ(table->cookieRoutes[0].cookie, "tier");
    EXPECT_EQ(table->cookieRoutes[0].value, " gold ") << "values keep their spaces";
    EXPECT_EQ(table->cookieRoutes[0].label, ":8080 (cookie:tier= gold )");
    EXPECT_EQ(table->cookieRoutes[1].label, ":8080 (cookie:tier=)");

    ASSERT_EQ(table->bodyRoutes.size(), 2u);
    EXPECT_THAT(table->bodyRoutes[0].field, ElementsAre("user", "tier"));
    EXPECT_EQ(table->bodyRoutes[0].label, ":8080 (body:user.tier=gold)");
    EXPECT_THAT(table->bodyRoutes[1].field, ElementsAre("a", "b", "c"));
}

// All four places name the same URL, and still each must own a separate Backend object. Reusing
// one because the address is equal would tie the routes' pools together.
TEST(BuildListenerStateTest, BuildsAnIndependentPoolForEveryRoute) {
    const std::string shared = "http://127.0.0.1:9100";
    config::ListenerConfig lc{.Listen = ":8080",
                              .Backends = *backends({shared}),
                              .Routes = {pathRouteConfig("/a", shared)},
                              .CookieRoutes = {cookieRouteConfig("c", "", shared)},
                              .BodyRoutes = {bodyRouteConfig("b", "", shared)}};
    auto table = compile(lc);
    ASSERT_TRUE(table);
    std::vector<const pool::Backend*> seen = {
        table->defaultLB->backends.at(0).get(), table->routes.at(0).state->backends.at(0).get(),
        table->cookieRoutes.at(0).state->backends.at(0).get(), table->bodyRoutes.at(0).state->backends.at(0).get()};
    // adjacent_find compares neighbours only, so the pointers have to be sorted for equal ones to
    // meet.
    std::ranges::sort(seen);
    EXPECT_EQ(std::ranges::adjacent_find(seen), seen.end()) << "a backend is shared between routes";

    // The first table is still held here, so the new pool cannot land at a freed address and look
    // like a reused one.
    auto again = compile(lc);
    EXPECT_NE(again->defaultLB.get(), table->defaultLB.get()) << "a recompile reuses a pool";
}

// A table of 100k routes compiles in well under a second (the duplicate
// check is a hash lookup, not a scan of the earlier routes); the duplicate
// is still found when it is the very last route, written differently.
TEST(BuildListenerStateTest, CompilesATableOfManyRoutesAndFindsTheLastDuplicate) {
    constexpr int count = 100'000;
    config::ListenerConfig lc{.Listen = ":8080"};
    for (int i = 0; i < count; ++i) lc.Routes.push_back(pathRouteConfig(fmt::format("/r{}", i)));
    auto table = compile(lc);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->routes.size(), std::size_t{count});

    lc.Routes.push_back(pathRouteConfig(fmt::format(" r{}/ ", count / 2)));
    auto refused = buildListenerState(lc, std::chrono::seconds(1), nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("listener :8080: duplicate route prefix \"/r{}\"", count / 2));
}

// A disabled backend still counts as configured, so the "no backends" error does not apply. The
// consequence shows up later instead: pick returns null, and callers have to expect that from a
// table that compiled.
TEST(BuildListenerStateTest, AcceptsARouteWhoseBackendsAreAllDisabled) {
    config::ListenerConfig lc{.Listen = ":8080", .Routes = {{"/off", backends({goodBackend})}}};
    lc.Routes[0].Backends->at(0).Disabled = true;
    auto table = compile(lc);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->routes.at(0).state->pick(), nullptr);
}

}  // namespace
}  // namespace junction::routing
