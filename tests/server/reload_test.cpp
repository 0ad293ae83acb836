/*
 * Feeds JSON to Proxy::Reload on a proxy with two listeners and follows each attempt through its
 * stages: checking the input, compiling, storing through the callback, then publishing the new
 * snapshot. The fixture records what the callback and the publisher receive, so a test can tell
 * how far a reload got. Input that fails the checks gives status 400, while a failure to compile
 * or to store gives 500. Snapshots and tables are compared by pointer, which shows whether
 * something was rebuilt or kept.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "metrics/counters.hpp"
#include "server/proxy.hpp"

namespace junction::server {
namespace {

const std::string goodBackend = R"({"url":"http://127.0.0.1:9001","weight":1})";
const std::string unparsableBackend = R"({"url":"http://h:port","weight":1})";

// Doubled braces are literal braces to fmt. The address is inserted without JSON escaping, so it
// must not contain quotes or backslashes.
std::string listenerJson(std::string_view listen, std::string_view backend = goodBackend) {
    return fmt::format(R"({{"listen":"{}","backends":[{}]}})", listen, backend);
}

std::string configJson(std::initializer_list<std::string> entries) {
    return fmt::format(R"({{"listeners":[{}]}})", fmt::join(entries, ","));
}

// A proxy bound to ":1" and ":2" that records what it stores and publishes.
class ReloadTest : public testing::Test {
protected:
    void SetUp() override {
        auto built = NewProxy({.Listeners = {{.Listen = ":1", .Backends = {{.URL = "http://127.0.0.1:9000"}}},
                                             {.Listen = ":2", .Backends = {{.URL = "http://127.0.0.1:9000"}}}}});
        // A fatal failure in SetUp skips the test body, so the tests can use proxy without a null
        // check.
        ASSERT_TRUE(built) << built.error().message();
        proxy = std::move(*built);
        // The snapshot in force is handed over as soon as publishing is set up, so published holds
        // one entry before any reload.
        proxy->publishTo([this](std::shared_ptr<const routing::Snapshot> s) { published.push_back(std::move(s)); });
        before = proxy->snapshot();
    }

    std::expected<void, ReloadRefusal> reload(std::string_view json) {
        return proxy->Reload(json, [this](const config::Config& cfg) -> Result<void> {
            // The configuration is recorded before the simulated failure, so stored shows that
            // this stage was reached even when it fails.
            stored.push_back(cfg);
            if (persistFails) return std::unexpected(Error("disk full"));
            return ok();
        });
    }

    std::unique_ptr<Proxy> proxy;
    // Holding the first snapshot keeps it and its tables alive, so a later pointer comparison
    // cannot be fooled by a reused address.
    std::shared_ptr<const routing::Snapshot> before;
    std::vector<std::shared_ptr<const routing::Snapshot>> published;
    std::vector<config::Config> stored;
    bool persistFails = false;
};

// A refused configuration is neither stored (unless it compiled) nor
// published, and it is counted as a failed reload.
TEST_F(ReloadTest, ARefusalChangesNothing) {
    struct Case {
        std::string name;
        std::string json;
        int status;
        std::string message;  // the start of it
        bool reachesPersist = false;
    };
    for (
        const auto& c : std::vector<Case>{
            {"not JSON", "{", 400, "invalid JSON: "},
            {"no listeners", "{}", 400, "listeners must not be empty"},
            {"a listener without address", configJson({listenerJson(":1"), listenerJson("")}), 400,
             "each listener requires \"listen\""},
            {"a listener with cookie routes only",
             R"({"listeners":[{"listen":":1","cookie_routes":[{"cookie":"c","backends":[{"url":"http://127.0.0.1:9001"}]}]}]})",
             400, "listener :1 has no backends and no routes"},
            {"a later bound entry that does not compile",
             configJson({listenerJson(":1"), listenerJson(":2", unparsableBackend)}), 500,
             "reload failed: listener :2 default: invalid backend url"},
            {"a proxy that does not parse",
             R"({"proxy":{"http_proxy":"http://h:port"},"listeners":[)" + listenerJson(":1") + "]}", 500,
             "reload failed: invalid proxy url"},
            {"storing fails", configJson({listenerJson(":1")}), 500, "write config: disk full", true},
        }) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture. stored is emptied for each, but published is not: its size
        // has to stay 1 through the whole loop.
        stored.clear();
        persistFails = c.reachesPersist;
        // The counters are shared beyond this fixture, so the test checks the change and not an
        // absolute value.
        auto failedBefore = metrics::sum().reloadsFailed;
        auto reloaded = reload(c.json);
        ASSERT_FALSE(reloaded);
        EXPECT_EQ(reloaded.error().status, c.status);
        EXPECT_THAT(reloaded.error().message, testing::StartsWith(c.message));
        EXPECT_EQ(stored.size(), c.reachesPersist ? 1u : 0u);
        EXPECT_EQ(proxy->snapshot(), before);
        EXPECT_EQ(published.size(), 1u) << "only the snapshot in force when publishing began";
        EXPECT_EQ(metrics::sum().reloadsFailed, failedBefore + 1);
    }
}

// The older single-listener form is stored normalised; a bound address left
// out keeps its very table; an entry for an unbound address is not compiled.
TEST_F(ReloadTest, AppliesTheBoundEntriesStoresThenPublishes) {
    auto succeededBefore = metrics::sum().reloadsSucceeded;
    ASSERT_TRUE(reload(R"({"listen":":1","backends":[)" + goodBackend + "]}"));
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].Listeners.size(), 1u);
    EXPECT_EQ(stored[0].Listeners[0].Listen, ":1");
    // The top-level address and backends have moved into the single Listeners entry and are left
    // empty.
    EXPECT_TRUE(stored[0].Listen.empty() && stored[0].Backends.empty());

    auto after = proxy->snapshot();
    // Index 0 belongs to ":1", which the reload named and so compiled anew; index 1 belongs to
    // ":2", which it left out.
    EXPECT_NE(after->tables[0], before->tables[0]);
    EXPECT_EQ(after->tables[1], before->tables[1]);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published.back(), after);
    EXPECT_EQ(metrics::sum().reloadsSucceeded, succeededBefore + 1);

    // ":3" is not bound, so its bad backend does no harm, whereas the same backend on the bound
    // ":2" is refused with 500 above. ":1" is now the one left out and keeps the table from the
    // first reload, not the original one.
    ASSERT_TRUE(reload(configJson({listenerJson(":2"), listenerJson(":3", unparsableBackend)})));
    EXPECT_NE(proxy->snapshot()->tables[1], after->tables[1]);
    EXPECT_EQ(proxy->snapshot()->tables[0], after->tables[0]);
}

}  // namespace
}  // namespace junction::server
