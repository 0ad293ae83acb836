/*
 * Compiles small configurations and checks either the error that stops the work or the tables that
 * result. compileSnapshot handles a whole configuration, while compileListeners takes a predicate
 * that decides which entries to compile. The two constants supply a backend that compiles and one
 * that does not, and the listener helper wraps either in an entry.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/compile.hpp"

namespace junction::server {
namespace {

const config::BackendConfig good{.URL = "http://127.0.0.1:9001", .Weight = 1};
// The port is not a number, so compiling any entry that uses this backend fails. That makes it a
// probe for whether an entry was compiled at all.
const config::BackendConfig unparsable{.URL = "http://h:port", .Weight = 1};

// An empty address is passed through unchanged, which the cases for a missing address rely on.
config::ListenerConfig listener(std::string listen, config::BackendConfig backend = good) {
    return {.Listen = std::move(listen), .Backends = {std::move(backend)}};
}

// Entries are examined in file order and the first problem ends the compile,
// whichever check finds it; a bad transport is found before any entry.
TEST(CompileSnapshotTest, ReportsTheFirstProblemInFileOrder) {
    struct Case {
        std::string name;
        config::Config cfg;
        std::string error;  // the start of the message
    };
    // Several cases hold two faults, and the expected message shows which was met first. With
    // ":1", "", ":1" the second entry is reported, since the duplicate only appears at the third.
    for (const auto& c : std::vector<Case>{
             {"nothing to serve", {}, "no listeners configured"},
             {"no address", {.Listeners = {listener(""), listener(":1")}}, "listener missing \"listen\" address"},
             {"address twice",
              {.Listeners = {listener(":1"), listener(":2"), listener(":1")}},
              "duplicate listen address :1"},
             {"no address before a later duplicate",
              {.Listeners = {listener(":1"), listener(""), listener(":1")}},
              "listener missing \"listen\" address"},
             {"a table that does not compile before a later duplicate",
              {.Listeners = {listener(":1", unparsable), listener(":1")}},
              "listener :1 default: invalid backend url"},
             {"the transport before every entry",
              {.Proxy = {.HTTPProxy = "http://h:port"}, .Listeners = {listener("")}},
              "invalid proxy url"},
         }) {
        auto snapshot = compileSnapshot(c.cfg);
        ASSERT_FALSE(snapshot) << c.name;
        EXPECT_THAT(snapshot.error().message(), testing::StartsWith(c.error)) << c.name;
    }
}

TEST(CompileSnapshotTest, CompilesEveryEntryInFileOrderOverOneTransport) {
    auto snapshot = compileSnapshot({.Listeners = {listener(":2"), listener(":1")}});
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    const auto& tables = (*snapshot)->tables;
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0]->listen, ":2");
    EXPECT_EQ(tables[1]->listen, ":1");
    EXPECT_EQ(tables[0]->transport, tables[1]->transport);
}

// An entry passed over is neither compiled nor checked, and keeps its place.
TEST(CompileListenersTest, AnEntryPassedOverIsNotCompiled) {
    config::Config cfg{.Listeners = {listener(":1"), listener(":2", unparsable), listener(":3")}};
    auto tables =
        compileListeners(cfg, [](const config::ListenerConfig& lc) -> Result<bool> { return lc.Listen != ":2"; });
    ASSERT_TRUE(tables) << tables.error().message();
    ASSERT_EQ(tables->size(), 3u);
    EXPECT_EQ((*tables)[0]->listen, ":1");
    // The null pointer keeps table indexes in step with cfg.Listeners, so code walking the result
    // has to expect null.
    EXPECT_EQ((*tables)[1], nullptr);
    EXPECT_EQ((*tables)[2]->listen, ":3");
}

}  // namespace
}  // namespace junction::server
