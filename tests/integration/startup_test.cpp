// The program as a subprocess: start-up messages, exit statuses, and what
// the server answers before any handler runs.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "support.hpp"

namespace junction::testing {
namespace {

// Yields one listener object, not a whole configuration; configJson() puts such objects into the
// array. Neither argument is escaped, so they must not contain quotes or backslashes.
std::string listenerJson(const std::string& listen, const std::string& backendUrl) {
    return fmt::format(R"({{"listen":"{}","backends":[{{"url":"{}","weight":1}}]}})", listen, backendUrl);
}

std::string configJson(const std::vector<std::string>& listeners, const std::string& extra = "") {
    // `extra` lands directly in front of "listeners" and therefore has to end with its own comma,
    // as in "proxy":{...}, whereas an empty one leaves valid JSON.
    return fmt::format(R"({{"cooldown_seconds":5,{}"listeners":[{}]}})", extra, fmt::join(listeners, ","));
}

// Nothing listens on this port: no request ever leaves 127.0.0.1.
const std::string unusedBackend = "http://127.0.0.1:9";

TEST(StartupTest, DefaultConfigurationIsWrittenAndLogged) {
    TempDir dir;
    // The directory is empty, which is what makes the program write its defaults.
    JunctionProcess junction(dir);
    // The listener's summary follows its bind, and :18001 may be taken on
    // this machine: then the process ends with the bind error and no
    // summary. No request is sent.
    const std::string bindFailure = "listener :18001: listen tcp :18001: bind: ";
    std::string log;
    // Ends at whichever outcome shows first, a bound listener or the bind error, or after 500
    // rounds of 10ms. `log` keeps the last text read for the checks below.
    for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms)) {
        log = junction.log();
        if (log.find("admin UI:") != std::string::npos || log.find(bindFailure) != std::string::npos) break;
    }
    // These two lines are expected in both outcomes, since they come before the bind.
    std::vector<std::string> expected = {"[config] config.json not found, created with defaults\n",
                                         "starting 1 listener(s)\n"};
    if (log.find(bindFailure) != std::string::npos) {
        EXPECT_EQ(log.find("admin UI"), std::string::npos) << log;
    } else {
        // The summary can be demanded only where the bind succeeded.
        expected.insert(expected.end(), {
                                            "listener :18001\n",
                                            "  default          -> http://10.0.0.2:18003  weight=2\n",
                                            "  default          -> http://10.0.0.2:18004  weight=1\n",
                                            "  admin UI: http://localhost:18001/ruv\n",
                                        });
    }
    for (const auto& line : expected) EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    auto file = dir.read("config.json");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 18);  // 19 lines, no final line feed
}

// Every case gets its own directory and process, and passes if the exit status matches and the
// message occurs anywhere in the log. Messages that end in ": " leave the detail after them open.
TEST(StartupTest, FailuresEndTheProcessWithTheirMessage) {
    struct Case {
        std::string name;
        // Empty means that no file is written, not that an empty file is.
        std::string config;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    int port = freePort();
    std::string a = fmt::format("127.0.0.1:{}", port);
    std::vector<Case> cases = {
        {"unknown option", "", {"-bogus"}, 2, "flag provided but not defined: -bogus"},
        {"missing value", "", {"-listen"}, 2, "flag needs an argument: -listen"},
        {"help", "", {"-help"}, 0, "override the first listener's address (single-listener mode)"},
        {"version", "", {"-version"}, 0, "junction "},
        {"malformed file", "{\"cooldown_seconds\":", {}, 1, "parse config: "},
        {"wrong type",
         R"({"listeners":[{"listen":":1","backends":[{"url":"x","weight":"2"}]}]})",
         {},
         1,
         "parse config: "},
        {"no listeners", "{}", {}, 1, "no listeners configured"},
        {"listener without address",
         configJson({listenerJson("", unusedBackend)}),
         {},
         1,
         "listener missing \"listen\" address"},
        {"duplicate address",
         configJson({listenerJson(a, unusedBackend), listenerJson(a, unusedBackend)}),
         {},
         1,
         "duplicate listen address " + a},
        {"bad proxy",
         configJson({listenerJson(a, unusedBackend)}, R"("proxy":{"http_proxy":"p:x"},)"),
         {},
         1,
         "invalid proxy url \"http://p:x\": "},
        {"table does not compile",
         configJson({listenerJson(a, "http://h:port")}),
         {},
         1,
         "listener " + a + " default: invalid backend url \"http://h:port\": "},
        {"-listen onto the second address",
         configJson({listenerJson(a, unusedBackend), listenerJson("127.0.0.1:1", unusedBackend)}),
         {"-listen", "127.0.0.1:1"},
         1,
         "duplicate listen address 127.0.0.1:1"},
        {"-listen with no listeners", "{}", {"-listen", a}, 1, "listener " + a + ": no backends and no routes"},
        {"listen port past 65535",
         configJson({listenerJson("127.0.0.1:99999", unusedBackend)}),
         {},
         1,
         "listener 127.0.0.1:99999: listen tcp: address 127.0.0.1:99999: invalid port"},
        {"listen port 0",
         configJson({listenerJson(":0", unusedBackend)}),
         {},
         1,
         "listener :0: listen tcp: address :0: invalid port"},
        {"listen port a name",
         configJson({listenerJson(":http", unusedBackend)}),
         {},
         1,
         "listener :http: listen tcp: address :http: invalid port"},
        {"empty listen port",
         configJson({listenerJson("127.0.0.1:", unusedBackend)}),
         {},
         1,
         "listener 127.0.0.1:: listen tcp: address 127.0.0.1:: invalid port"},
        {"backend port past 65535",
         configJson({listenerJson(a, "http://127.0.0.1:70000")}),
         {},
         1,
         "listener " + a + " default: invalid backend url \"http://127.0.0.1:70000\": port outside 1-65535"},
        {"proxy port 0",
         configJson({listenerJson(a, unusedBackend)}, R"("proxy":{"https_proxy":"p:0"},)"),
         {},
         1,
         "invalid proxy url \"http://p:0\": port outside 1-65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.config.empty()) dir.write("config.json", c.config);
        JunctionProcess junction(dir, c.args);
        EXPECT_EQ(junction.waitExit(), c.status);
        EXPECT_NE(junction.log().find(c.message), std::string::npos) << junction.log();
        if (!c.config.empty()) {
            // A given file must survive the failure byte for byte, including the cases where
            // -listen changed the address in use.
            EXPECT_EQ(dir.read("config.json"), c.config);  // never rewritten
        } else if (c.status != 1) {
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));  // the command line ends it first
        }
    }
}

// The last line of a log, without its date and time.
std::string lastMessage(const std::string& log) {
    // Leaves out the final line feed, so that the search below finds the one before the last line.
    // For "x\nYYYY/MM/DD HH:MM:SS ok\n", 25 characters long, `end` is 24.
    auto end = log.ends_with('\n') ? log.size() - 1 : log.size();
    // The guard keeps end - 1 from wrapping round when the log is empty. In the example the search
    // starts at 23 and finds the line feed at 1.
    auto start = log.rfind('\n', end == 0 ? 0 : end - 1);
    // Without an earlier line feed the log is a single line and starts at 0; otherwise the line
    // starts one past it, at 2 in the example.
    start = start == std::string::npos ? 0 : start + 1;
    // sizeof counts the terminating null as well, hence the -1: 20 characters, with the space
    // behind the time included.
    constexpr std::size_t prefix = sizeof "YYYY/MM/DD HH:MM:SS " - 1;
    // A line shorter than the prefix gives an empty string, which also covers an empty log. In the
    // example 24 - 2 = 22 is enough, and the 2 characters from 22 on, "ok", are returned.
    return end - start < prefix ? "" : log.substr(start + prefix, end - start - prefix);
}

// -check gives start-up's verdict: its message and exit status 1 for what
// cannot serve, "configuration ok" and 0 otherwise. It binds nothing, so a
// port in use passes.
TEST(StartupTest, CheckSaysWhatStartUpWouldWithoutBinding) {
    // Holds no message: the expected text is taken from a real start with the same file and
    // arguments, so the two cannot drift apart unnoticed.
    struct Case {
        std::string name;
        std::string config;
        std::vector<std::string> args;
        int status;
    };
    FakeBackend occupant("occupant");  // holds its port
    const std::string taken = fmt::format("127.0.0.1:{}", occupant.port());
    // The first address is already held by `occupant`, so a check that tried to bind it would
    // fail.
    const std::string valid = configJson({listenerJson(taken, unusedBackend), listenerJson(":1", unusedBackend)});
    const std::vector<Case> cases = {
        {"valid, on a port in use", valid, {}, 0},
        {"-listen moving the first listener", valid, {"-listen", "127.0.0.1:2"}, 0},
        {"malformed file", "{\"cooldown_seconds\":", {}, 1},
        {"no listeners", "{}", {}, 1},
        {"table does not compile", configJson({listenerJson(taken, "http://h:port")}), {}, 1},
        {"bad proxy", configJson({listenerJson(taken, unusedBackend)}, R"("proxy":{"http_proxy":"p:x"},)"), {}, 1},
        {"listen port past 65535",
         configJson({listenerJson(taken, unusedBackend), listenerJson("127.0.0.1:99999", unusedBackend)}),
         {},
         1},
        {"-listen onto an empty port", valid, {"-listen", "127.0.0.1:"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("config.json", c.config);
        auto args = c.args;
        // Added behind the case's own arguments, so that options such as -listen are in force for
        // the check as well.
        args.push_back("-check");
        JunctionProcess check(dir, args);
        EXPECT_EQ(check.waitExit(), c.status) << check.log();
        // Valid cases are not started for real, since that start would go on to bind the occupied
        // port.
        if (c.status == 0) {
            EXPECT_EQ(lastMessage(check.log()), "configuration ok") << check.log();
        } else {
            // The same file and arguments without -check. It runs in the same directory, so it
            // also reads whatever the check left behind.
            JunctionProcess startUp(dir, c.args);
            EXPECT_EQ(startUp.waitExit(), 1);
            // Needed because two empty messages would pass the comparison below.
            EXPECT_NE(lastMessage(check.log()), "");
            EXPECT_EQ(lastMessage(check.log()), lastMessage(startUp.log())) << check.log();
        }
        // Covers both runs: neither the check nor the failed start may touch the file.
        EXPECT_EQ(dir.read("config.json"), c.config);
    }
}

// A plain start creates the default file when there is none; with -check the same situation is an
// error, and the directory has to stay as it was.
TEST(StartupTest, CheckWithoutAConfigurationFileFailsAndWritesNone) {
    TempDir dir;
    JunctionProcess check(dir, {"-check"});
    EXPECT_EQ(check.waitExit(), 1);
    EXPECT_EQ(lastMessage(check.log()), "read config: open config.json: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
}

TEST(StartupTest, ListenOverrideMovesOnlyTheFirstListenerInMemory) {
    TempDir dir;
    // Three ports for the file and a fourth that appears on the command line alone.
    int p1 = freePort(), p2 = freePort(), p3 = freePort(), moved = freePort();
    auto address = [](int p) { return fmt::format("127.0.0.1:{}", p); };
    auto config = configJson({listenerJson(address(p1), unusedBackend), listenerJson(address(p2), unusedBackend),
                              listenerJson(address(p3), unusedBackend)});
    dir.write("config.json", config);
    // Spelt with two dashes and an equals sign, where other tests use one dash and a separate
    // argument; the program has to take both forms.
    JunctionProcess junction(dir, {"--listen=" + address(moved)});
    // The last listener's line is awaited so that the log is read after the earlier ones had their
    // turn; otherwise the absence of p1 below would prove little.
    ASSERT_TRUE(junction.waitForLog("listener " + address(p3) + "\n"));
    auto log = junction.log();
    EXPECT_NE(log.find("starting 3 listener(s)"), std::string::npos);
    // The line feed closes the match, so a port that merely begins with the same digits does not
    // count.
    EXPECT_NE(log.find("listener " + address(moved) + "\n"), std::string::npos);
    EXPECT_EQ(log.find("listener " + address(p1) + "\n"), std::string::npos);
    // The override applies to this run and must not find its way into the file.
    EXPECT_EQ(dir.read("config.json"), config);
}

TEST(StartupTest, SameSocketUnderTwoSpellingsFailsTheSecondBind) {
    TempDir dir;
    int port = freePort();
    dir.write("config.json", configJson({listenerJson(fmt::format(":{}", port), unusedBackend),
                                         listenerJson(fmt::format("0.0.0.0:{}", port), unusedBackend)}));
    JunctionProcess junction(dir);
    EXPECT_EQ(junction.waitExit(), 1);
    // Names the second spelling, which shows that the first listener was bound and the second one
    // failed.
    EXPECT_NE(junction.log().find(fmt::format("listener 0.0.0.0:{}: ", port)), std::string::npos) << junction.log();
}

// The free address comes first in the file and the occupied one second, so one listener is up when
// the other fails. The process must still end with status 1 and not carry on with half its
// listeners.
TEST(StartupTest, BindFailureEndsTheProcessAlthoughOthersServe) {
    TempDir dir;
    FakeBackend occupant("occupant");  // holds its port
    int free = freePort();
    dir.write("config.json", configJson({listenerJson(fmt::format("127.0.0.1:{}", free), unusedBackend),
                                         listenerJson(fmt::format("127.0.0.1:{}", occupant.port()), unusedBackend)}));
    JunctionProcess junction(dir);
    EXPECT_EQ(junction.waitExit(), 1);
    auto log = junction.log();
    EXPECT_NE(log.find(fmt::format("listener 127.0.0.1:{}: ", occupant.port())), std::string::npos) << log;
    // Only the address that was bound is announced.
    EXPECT_NE(log.find(fmt::format("admin UI: http://127.0.0.1:{}/ruv\n", free)), std::string::npos) << log;
    // Searched without the line feed, so that the address is found missing whatever might follow
    // it.
    EXPECT_EQ(log.find(fmt::format("admin UI: http://127.0.0.1:{}/ruv", occupant.port())), std::string::npos) << log;
}

// A misspelt member is ignored, and the start-up log names it and its place.
TEST(StartupTest, MisspeltKeyIsLoggedAndIgnored) {
    TempDir dir;
    int port = freePort();
    // One misspelt key at the top level and one inside a backend, so that the log has to give a
    // different place for each.
    dir.write("config.json", fmt::format(R"({{"cooldown_secs":5,"listeners":[{{"listen":"127.0.0.1:{}",)"
                                         R"("backends":[{{"url":"{}","wieght":5}}]}}]}})",
                                         port, unusedBackend));
    JunctionProcess junction(dir);
    // Waits for the end of the listener's summary, so that both the warnings and the backend line
    // below are in the log.
    ASSERT_TRUE(junction.waitForLog("admin UI:")) << junction.log();
    auto log = junction.log();
    // The third line shows that the value was really dropped: the file says 5 under the misspelt
    // key, yet the backend has the weight 1.
    for (const char* line : {
             "[config] unknown key \"cooldown_secs\" in config ignored\n",
             "[config] unknown key \"wieght\" in listeners[0].backends[0] ignored\n",
             "  default          -> http://127.0.0.1:9  weight=1\n",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    }
}

// Starts a fresh program and backend for each test, so the requests a backend has recorded belong
// to that test alone.
class ServingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The port is chosen before the configuration is written, which needs it for the listen
        // address.
        port = freePort();
        dir.write("config.json", configJson({listenerJson(fmt::format("127.0.0.1:{}", port), backend.url())}));
        junction.emplace(dir);
        ASSERT_TRUE(junction->waitForLog("admin UI:"));
        // Repeats a status request until the program answers. It must not be passed on to the
        // backend, because the tests below count what the backend received.
        for (int i = 0; i < 200 && !get(port, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);
    }
    TempDir dir;
    FakeBackend backend{"b1"};
    int port = 0;
    // Last, so that the process is destroyed before the backend and the directory it uses.
    // Optional because the file must be written before it starts.
    std::optional<JunctionProcess> junction;
};

TEST_F(ServingTest, UncleanPathsRedirectWithTheQueryKept) {
    struct Case {
        std::string target, location;
    };
    // In the second case ".." takes away "a", leaving /b, and the query is put back behind it. In
    // the third "." disappears while the final slash stays.
    for (const auto& c : std::vector<Case>{{"//x", "/x"}, {"/a/../b?q=1", "/b?q=1"}, {"/a/./c/", "/a/c/"}}) {
        auto reply = get(port, c.target);
        ASSERT_TRUE(reply) << c.target;
        EXPECT_EQ(reply->status, 301) << c.target;
        // The line end is part of the match, so a target with something extra behind it fails.
        EXPECT_NE(reply->head.find("Location: " + c.location + "\r\n"), std::string::npos) << reply->head;
    }
    // The redirects come from the program itself, without asking the backend.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ServingTest, AsteriskTargetsAndOversizedHeads) {
    // With Connection: close the server ends the connection after its answer, so the exchange has
    // a definite end.
    auto options = sendRaw(port, "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    EXPECT_EQ(options->body, "");
    // The same target with another method: "*" as a whole-server target belongs to OPTIONS, so GET
    // is refused with 400.
    auto other = sendRaw(port, "GET * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 400);

    // 1100 * 1024 is 1,126,400 bytes, a little over one mebibyte, all in a single header value.
    std::string huge(1100 * 1024, 'a');
    auto tooLarge = sendRaw(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n");
    ASSERT_TRUE(tooLarge);
    // 431 is the HTTP status for request header fields that are too large.
    EXPECT_EQ(tooLarge->status, 431);
    // Holds for all three requests: each was answered before any proxying took place.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ServingTest, ProxiesToTheDefaultPool) {
    auto reply = get(port, "/hello?x=1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "b1");
    // ASSERT, because the next line reads element 0. Exactly one also shows that the status
    // requests from SetUp() did not reach the backend.
    ASSERT_EQ(backend.requests().size(), 1u);
    // The query has to arrive at the backend unchanged, whereas the log line below gives the path
    // without it.
    EXPECT_TRUE(backend.requests()[0].head.starts_with("GET /hello?x=1 HTTP/1.1\r\n"));
    // Waits for the line instead of reading the log once, since it may be written after the client
    // already has its reply.
    EXPECT_TRUE(junction->waitForLog(fmt::format("GET /hello [127.0.0.1:{}] -> 127.0.0.1:{}", port, backend.port())));
}

}  // namespace
}  // namespace junction::testing
