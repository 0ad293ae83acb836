// The admin API and live reload, through a running junction.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "config/config.hpp"
#include "support.hpp"

namespace junction::testing {
namespace {

const std::string password = "s3cret-admin";

std::optional<HttpReply> post(int port, const std::string& path, const std::string& body,
                              const std::string& headers = "X-Admin-Password: " + password + "\r\n") {
    return sendRaw(port, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Type: application/json\r\n"
                                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                     path, headers, body.size(), body));
}

std::string backendJson(const std::string& url) { return fmt::format(R"({{"url":"{}","weight":1}})", url); }

// One listener per (address, backend url) pair.
std::string configFor(const std::vector<std::pair<std::string, std::string>>& listeners) {
    std::vector<std::string> parts;
    for (const auto& [listen, url] : listeners)
        parts.push_back(fmt::format(R"({{"listen":"{}","backends":[{}]}})", listen, backendJson(url)));
    return fmt::format(R"({{"cooldown_seconds":60,"listeners":[{}]}})", fmt::join(parts, ","));
}

class AdminTest : public ::testing::Test {
protected:
    void start(const std::vector<std::pair<std::string, std::string>>& listeners) {
        dir.write("config.json", configFor(listeners));
        junction.emplace(dir, std::vector<std::string>{},
                         std::map<std::string, std::string>{{"JUNCTION_ADMIN_PASSWORD", password}});
        ASSERT_TRUE(junction->waitForLog("starting"));
        for (int i = 0; i < 300 && !get(port, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);
    }
    std::string status() { return get(port, "/ruv/status").value_or(HttpReply{}).body; }
    std::string address(int p) const { return fmt::format("127.0.0.1:{}", p); }

    TempDir dir;
    int port = freePort();
    FakeBackend one{"one"}, two{"two"};
    std::optional<JunctionProcess> junction;
};

TEST_F(AdminTest, RefusedUploadsLeaveTheFileUnchanged) {
    start({{address(port), one.url()}});
    const std::string before = dir.read("config.json");
    struct Case {
        std::string headers, body;
        int status;
        std::string message;
    };
    const std::string good = configFor({{address(port), two.url()}});
    // The running listener with a good default pool and further members.
    auto withMembers = [&](std::string_view members) {
        return fmt::format(R"({{"listeners":[{{"listen":"{}","backends":[{}],{}}}]}})", address(port),
                           backendJson(two.url()), members);
    };
    for (
        const auto& c : std::vector<Case>{
            {"", good, 401, "invalid password\n"},
            {"X-Admin-Password: wrong\r\n", "not json", 401, "invalid password\n"},
            {"X-Admin-Password: " + password + "\r\n", "{", 400, "invalid JSON: "},
            {"X-Admin-Password: " + password + "\r\n", "{}", 400, "listeners must not be empty\n"},
            {"X-Admin-Password: " + password + "\r\n",
             fmt::format(R"({{"listeners":[{{"listen":"{}","backends":[{}]}},{{"listen":""}}]}})", address(port),
                         backendJson(one.url())),
             400, "each listener requires \"listen\"\n"},
            {"X-Admin-Password: " + password + "\r\n",
             R"({"listeners":[{"listen":":1","cookie_routes":[{"cookie":"a","value":"b","backends":[{"url":"x"}]}]}]})",
             400, "listener :1 has no backends and no routes\n"},
            // Refused when the tables are compiled: the running listener's address.
            {"X-Admin-Password: " + password + "\r\n", withMembers(R"("balance":"fastest")"), 500,
             fmt::format("reload failed: listener {}: unknown balance \"fastest\"\n", address(port))},
            {"X-Admin-Password: " + password + "\r\n", withMembers(R"("retry_statuses":[429,600])"), 500,
             fmt::format("reload failed: listener {}: retry status 600 outside 100-599\n", address(port))},
            {"X-Admin-Password: " + password + "\r\n", withMembers(R"("response_timeout_seconds":-1)"), 500,
             fmt::format("reload failed: listener {}: response_timeout_seconds must not be negative\n", address(port))},
            {"X-Admin-Password: " + password + "\r\n", withMembers(R"("queue_seconds":-5)"), 500,
             fmt::format("reload failed: listener {}: queue_seconds must not be negative\n", address(port))},
            {"X-Admin-Password: " + password + "\r\n",
             withMembers(
                 R"("routes":[{"prefix":"/v1","backends":[{"url":"http://k:secret@127.0.0.1:9","max_in_flight":-1}]}])"),
             500,
             fmt::format("reload failed: listener {} route /v1 backend http://k:xxxxx@127.0.0.1:9: "
                         "max_in_flight must not be negative\n",
                         address(port))},
        }) {
        auto reply = post(port, "/ruv/config", c.body, c.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << c.body;
        EXPECT_TRUE(reply->body.starts_with(c.message)) << reply->body;
        EXPECT_NE(reply->head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    }
    EXPECT_EQ(dir.read("config.json"), before);
}

TEST_F(AdminTest, ReadingNeedsThePasswordAndOtherMethodsAndPathsAreRefused) {
    start({{address(port), one.url()}});
    EXPECT_EQ(get(port, "/ruv/config")->status, 401);
    auto read = get(port, "/ruv/config", "X-Admin-Password: " + password + "\r\n");
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body, dir.read("config.json"));
    auto head = sendRaw(port, "HEAD /ruv/config HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head->status, 405);
    for (const char* path : {"/ruv/", "/ruv/anything", "/ruv/config/"}) {
        auto reply = get(port, path);
        EXPECT_EQ(reply->status, 404) << path;
        EXPECT_EQ(reply->body, "404 page not found\n") << path;
    }
    auto page = get(port, "/ruv");
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_EQ(get(port, "/ruvx")->body, "one");  // not an admin path
}

// Without a password nothing can be read or replaced, and the reply and the
// start-up log say why rather than blaming the password sent.
TEST_F(AdminTest, NoPasswordSetIsNamedInTheRefusalAndLoggedOnce) {
    dir.write("config.json", configFor({{address(port), one.url()}}));
    junction.emplace(dir, std::vector<std::string>{},
                     std::map<std::string, std::string>{{"JUNCTION_ADMIN_PASSWORD", ""}});
    ASSERT_TRUE(junction->waitForLog("admin UI:"));
    const std::string notSet = "admin password not set (JUNCTION_ADMIN_PASSWORD)";
    for (const auto& reply : {get(port, "/ruv/config"), get(port, "/ruv/config", "X-Admin-Password: \r\n"),
                              post(port, "/ruv/config", "{}", "X-Admin-Password: anything\r\n")}) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 401);
        EXPECT_EQ(reply->body, notSet + "\n");
    }
    auto log = junction->log();
    auto first = log.find(notSet);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(notSet, first + 1), std::string::npos) << "logged more than once:\n" << log;
}

TEST_F(AdminTest, FileThatCannotBeReadIsAnErrorNotAnEmptyAnswer) {
    start({{address(port), one.url()}});
    std::filesystem::remove(dir.path() / "config.json");
    std::filesystem::create_directory(dir.path() / "config.json");
    auto reply = get(port, "/ruv/config", "X-Admin-Password: " + password + "\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "read config.json: Is a directory\n");
}

TEST_F(AdminTest, AcceptedUploadIsWrittenInTheWrittenFormAndApplied) {
    start({{address(port), one.url()}});
    // The older single-listener form, applied at once.
    auto body =
        fmt::format(R"({{"cooldown_seconds":7,"listen":"{}","backends":[{}]}})", address(port), backendJson(two.url()));
    auto reply = post(port, "/ruv/config", body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"ok":true})");
    auto file = dir.read("config.json");
    EXPECT_EQ(file,
              fmt::format("{{\n  \"cooldown_seconds\": 7,\n  \"proxy\": {{}},\n  \"listeners\": [\n    {{\n"
                          "      \"listen\": \"{}\",\n      \"backends\": [\n        {{\n"
                          "          \"url\": \"{}\",\n          \"weight\": 1\n        }}\n      ]\n    }}\n  ]\n}}",
                          address(port), two.url()));
    EXPECT_EQ(get(port, "/ruv/config", "X-Admin-Password: " + password + "\r\n")->body, file);
    EXPECT_EQ(get(port, "/x")->body, "two");
    EXPECT_TRUE(
        junction->waitForLog(fmt::format("[reload] {}: default=1 backends, 0 routes, 0 cookie_routes, "
                                         "0 body_routes",
                                         address(port))));
}

// A misspelt member is ignored, as at start-up, and the log names it.
TEST_F(AdminTest, UploadWithAMisspeltKeyIsAppliedAndTheKeyLogged) {
    start({{address(port), one.url()}});
    auto body = fmt::format(R"({{"listeners":[{{"listen":"{}","backends":[{{"url":"{}","wieght":5}}]}}]}})",
                            address(port), two.url());
    auto reply = post(port, "/ruv/config", body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(junction->waitForLog("[config] unknown key \"wieght\" in listeners[0].backends[0] ignored\n"))
        << junction->log();
    EXPECT_EQ(get(port, "/x")->body, "two");
    EXPECT_EQ(dir.read("config.json").find("wieght"), std::string::npos) << "an ignored key is not written back";
}

TEST_F(AdminTest, RefusedReloadChangesNeitherTheFileNorAnyListener) {
    int second = freePort(), third = freePort();
    start({{address(port), one.url()}, {address(second), one.url()}, {address(third), one.url()}});
    const std::string before = dir.read("config.json");
    auto bad = configFor({{address(port), two.url()}, {address(second), "http://h:port"}, {address(third), two.url()}});
    auto reply = post(port, "/ruv/config", bad);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_TRUE(reply->body.starts_with(
        fmt::format("reload failed: listener {} default: invalid backend url", address(second))))
        << reply->body;
    EXPECT_EQ(dir.read("config.json"), before);
    for (int listening : {port, second, third}) EXPECT_EQ(get(listening, "/x")->body, "one") << listening;
    EXPECT_EQ(junction->log().find("[reload]"), std::string::npos);
}

TEST_F(AdminTest, NewAndRemovedAddressesAreReportedNotBound) {
    int second = freePort(), unbound = freePort();
    start({{address(port), one.url()}, {address(second), one.url()}});
    // The unbound entry is not validated; the second address disappears.
    auto body = fmt::format(
        R"({{"listeners":[{{"listen":"{}","backends":[{}]}},{{"listen":"{}","backends":[{{"url":"http://h:port"}}]}}]}})",
        address(port), backendJson(two.url()), address(unbound));
    ASSERT_EQ(post(port, "/ruv/config", body)->status, 200);
    EXPECT_TRUE(
        junction->waitForLog(fmt::format("[reload] {} is new \u2014 restart required to bind", address(unbound))));
    EXPECT_TRUE(junction->waitForLog(fmt::format(
        "[reload] {} removed from config \u2014 still bound, restart required to release", address(second))));
    EXPECT_EQ(get(second, "/x")->body, "one");  // still serving its old table
    EXPECT_FALSE(get(unbound, "/x"));
}

// A listener left out of the file keeps its table and the transport that
// table was compiled with; the listener still named moves to the new one.
TEST_F(AdminTest, RemovedAddressKeepsTheTransportItHad) {
    int second = freePort();
    FakeBackend upstreamProxy("proxy");
    start({{address(port), one.url()}, {address(second), one.url()}});
    auto body = fmt::format(R"({{"proxy":{{"http_proxy":"{}"}},"listeners":[{{"listen":"{}","backends":[{}]}}]}})",
                            upstreamProxy.url(), address(port), backendJson(two.url()));
    ASSERT_EQ(post(port, "/ruv/config", body)->status, 200);
    EXPECT_EQ(get(port, "/x")->body, "proxy");
    EXPECT_EQ(get(second, "/x")->body, "one");
}

// One bound address named twice: both entries are compiled and logged, each
// line with the counts of its own table; the later table is the one served.
TEST_F(AdminTest, AddressNamedTwiceLogsEachTableItCompiled) {
    start({{address(port), one.url()}});
    auto body = fmt::format(
        R"({{"listeners":[{{"listen":"{0}","backends":[{1}],"routes":[{{"prefix":"/a","backends":[{1}]}}]}},)"
        R"({{"listen":"{0}","backends":[{2},{2}]}}]}})",
        address(port), backendJson(one.url()), backendJson(two.url()));
    ASSERT_EQ(post(port, "/ruv/config", body)->status, 200);
    EXPECT_TRUE(junction->waitForLog(
        fmt::format("[reload] {}: default=1 backends, 1 routes, 0 cookie_routes, 0 body_routes\n", address(port))))
        << junction->log();
    EXPECT_TRUE(junction->waitForLog(
        fmt::format("[reload] {}: default=2 backends, 0 routes, 0 cookie_routes, 0 body_routes\n", address(port))))
        << junction->log();
    EXPECT_EQ(get(port, "/a")->body, "two");
}

TEST_F(AdminTest, StatusReportsCooldownUntilAReloadClearsIt) {
    int refused = freePort();
    start({{address(port), fmt::format("http://127.0.0.1:{}", refused)}});
    EXPECT_EQ(get(port, "/x")->status, 503);
    auto report = status();
    EXPECT_NE(report.find(R"("healthy":false,"dead_until":")"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("}]}]\n"));
    ASSERT_EQ(post(port, "/ruv/config", dir.read("config.json"))->status, 200);
    report = status();
    EXPECT_EQ(
        report,
        fmt::format(R"([{{"listen":"{}","backends":[{{"url":"http://127.0.0.1:{}","weight":1,"healthy":true}}]}}])"
                    "\n",
                    address(port), refused));
}

TEST_F(AdminTest, StatusListsPoolsInOrderWithEscapes) {
    dir.write(
        "config.json",
        fmt::format(
            R"({{"listeners":[{{"listen":"{}","backends":[{{"url":"{}","weight":0}},{{"url":"{}","disabled":true,"weight":3}}],)"
            R"("routes":[{{"prefix":"/a","backends":[{}]}},{{"prefix":"/a<b","backends":[{}]}}],)"
            R"("cookie_routes":[{{"cookie":"tier","value":"","backends":[{}]}}],)"
            R"("body_routes":[{{"field":"a.b","value":"x&y","backends":[{}]}}]}}]}})",
            address(port), one.url(), two.url(), backendJson(one.url()), backendJson(one.url()), backendJson(one.url()),
            backendJson(one.url())));
    junction.emplace(dir);
    ASSERT_TRUE(junction->waitForLog("starting"));
    for (int i = 0; i < 300 && !get(port, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);
    auto l = address(port);
    auto b = [&](const FakeBackend& f) { return fmt::format(R"({{"url":"{}","weight":1,"healthy":true}})", f.url()); };
    EXPECT_EQ(
        status(),
        fmt::format(R"([{{"listen":"{0}","cookie":"tier","backends":[{1}]}},)"
                    R"({{"listen":"{0}","body_field":"a.b","body_value":"x\u0026y","backends":[{1}]}},)"
                    R"({{"listen":"{0}","backends":[{1},{{"url":"{2}","weight":0,"healthy":false,"disabled":true}}]}},)"
                    R"({{"listen":"{0}","prefix":"/a\u003cb","backends":[{1}]}},)"
                    R"({{"listen":"{0}","prefix":"/a","backends":[{1}]}}])"
                    "\n",
                    l, b(one), two.url()));
}

TEST_F(AdminTest, RequestInFlightFinishesOnItsTable) {
    std::promise<void> arrived, released;
    std::future<void> hasArrived = arrived.get_future();
    std::future<void> release = released.get_future();
    // Answers once the configuration has been replaced.
    FakeBackend slow("slow", [&](const RawRequest&) {
        arrived.set_value();
        release.wait_for(10s);
        return FakeBackend::okResponse("slow");
    });
    start({{address(port), slow.url()}});
    auto inFlight = std::async(std::launch::async, [&] { return get(port, "/long"); });
    ASSERT_EQ(hasArrived.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(post(port, "/ruv/config", configFor({{address(port), two.url()}}))->status, 200);
    EXPECT_EQ(get(port, "/x")->body, "two");
    released.set_value();
    EXPECT_EQ(inFlight.get()->body, "slow");
}

TEST_F(AdminTest, ConcurrentUploadsLeaveOneWholeFile) {
    start({{address(port), one.url()}});
    std::vector<std::string> uploads;
    for (int i = 0; i < 6; ++i)
        uploads.push_back(fmt::format(R"({{"cooldown_seconds":{},"listeners":[{{"listen":"{}","backends":[{}]}}]}})",
                                      i + 1, address(port), backendJson(i % 2 ? one.url() : two.url())));
    std::vector<std::future<std::optional<HttpReply>>> replies;
    for (const auto& u : uploads)
        replies.push_back(std::async(std::launch::async, [&, u] { return post(port, "/ruv/config", u); }));
    for (auto& r : replies) {
        auto reply = r.get();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    auto file = dir.read("config.json");
    bool equalsOne = false;
    for (const auto& u : uploads) equalsOne |= file == config::encodeConfig(config::decodeConfig(u).value());
    EXPECT_TRUE(equalsOne) << file;
}

}  // namespace
}  // namespace junction::testing
