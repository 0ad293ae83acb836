// Forwarding through the running program on real sockets: the request a
// backend receives on the wire, and responses that stream or break off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support.hpp"

namespace junction::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What a test's program runs with besides its default pool: the upstream
// proxy settings, more members of the listener (such as body routes) and
// command-line options.
struct Settings {
    std::string proxy = "{}";
    std::string routes;
    std::vector<std::string> args;
};

// The program with one listener whose default pool is `backendsJson`.
struct Junction {
    explicit Junction(const std::string& backendsJson, const Settings& settings = {})
        : port(freePort()),
          config(
              dir,
              fmt::format(
                  R"({{"cooldown_seconds":60,"proxy":{},"listeners":[{{"listen":"127.0.0.1:{}","backends":[{}]{}}}]}})",
                  settings.proxy, port, backendsJson, settings.routes)),
          process(dir, settings.args) {
        // The start-up summary is logged before the socket is bound.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!Connection::to(port).connected() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
    struct Config {
        Config(const TempDir& dir, const std::string& json) { dir.write("config.json", json); }
    };
    TempDir dir;
    int port;
    Config config;
    JunctionProcess process;
};

TEST(ForwardingTest, BackendReceivesRewrittenRequestWithInjectedAndForwardingHeaders) {
    FakeBackend backend("a");
    Junction junction(
        fmt::format(R"({{"url":"{}/base?k=v","headers":{{" x-api-key ":"k1","Keep-Alive":"9"}}}})", backend.url()));
    auto reply = sendRaw(junction.port,
                         "GET /x?y=1 HTTP/1.1\r\nHost: client.test\r\nConnection: close, X-Private\r\n"
                         "X-Private: 1\r\nX-API-KEY: mine\r\nX-Forwarded-For: 10.1.1.1\r\nTe: trailers\r\n\r\n");
    ASSERT_TRUE(reply.has_value()) << junction.process.log();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "a");

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string head = lowered(requests[0].head);
    EXPECT_THAT(head, StartsWith("get /base/x?k=v&y=1 http/1.1\r\n"));
    EXPECT_THAT(head, HasSubstr(fmt::format("\r\nhost: 127.0.0.1:{}\r\n", backend.port())));
    EXPECT_THAT(head, HasSubstr("\r\nx-api-key: k1\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nx-forwarded-for: 10.1.1.1, 127.0.0.1\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nte: trailers\r\n"));
    for (const char* absent : {"x-private", "mine", "keep-alive: 9", "user-agent", "client.test"})
        EXPECT_THAT(head, Not(HasSubstr(absent))) << absent;
}

TEST(ForwardingTest, EventStreamArrivesEventByEvent) {
    std::atomic<bool> firstEventSeen{false};
    ScriptedBackend backend = twoEventsBackend(firstEventSeen);
    Junction junction(fmt::format(R"({{"url":"{}"}})", backend.url()));
    auto client = Connection::to(junction.port);
    ASSERT_TRUE(client.connected());
    client.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.readUntil("data: one")) << client.received;
    firstEventSeen = true;
    EXPECT_TRUE(client.readUntil("data: two")) << client.received;
    EXPECT_THAT(client.received, StartsWith("HTTP/1.1 200 "));
}

TEST(ForwardingTest, BodyCutByBackendLeavesClientWithCutResponseAndBackendInService) {
    // More than any write buffer holds, so part of it must reach the client.
    const std::string firstHalf(128 * 1024, 'x');
    ScriptedBackend backend([&](Connection& client) {
        client.send("HTTP/1.1 200 OK\r\nContent-Length: 262144\r\n\r\n" + firstHalf);
    });  // the connection closes here, half-way through the body
    Junction junction(fmt::format(R"({{"url":"{}"}})", backend.url()));
    auto client = Connection::to(junction.port);
    ASSERT_TRUE(client.connected());
    client.send("GET /download HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(client.readUntilClosed()) << client.received.substr(0, 200);
    EXPECT_THAT(client.received, StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(lowered(client.received.substr(0, 200)), HasSubstr("content-length: 262144\r\n"));
    auto bodyStart = client.received.find("\r\n\r\n");
    ASSERT_NE(bodyStart, std::string::npos);
    EXPECT_GT(client.received.size() - bodyStart - 4, 0u);
    EXPECT_LE(client.received.size() - bodyStart - 4, firstHalf.size());
    auto log = junction.process.log();
    EXPECT_THAT(log, Not(HasSubstr("marking dead")));
    EXPECT_THAT(log, Not(HasSubstr("cooldown until")));
}

// A body of any size reaches the backend that answers byte for byte, also
// when the first backend took part of it and then failed: small ones are
// read whole first (into the memory that keeps them, or kept in the read
// buffer they came in), large ones sent on as they arrive and replayed from
// disk. Body routes see the whole document, however large.
TEST(ForwardingTest, BodiesOfEverySizeFailOverAndRouteWhole) {
    auto bodyOf = [](std::size_t size) {
        std::string body(size, 'b');
        for (std::size_t i = 0; i < size; i += 1021) body[i] = static_cast<char>('a' + i % 26);
        return body;
    };
    auto chunked = [](const std::string& body) {
        std::string framed;
        for (std::size_t at = 0; at < body.size(); at += 300000)
            framed +=
                fmt::format("{:x}\r\n{}\r\n", std::min<std::size_t>(300000, body.size() - at), body.substr(at, 300000));
        return framed + "0\r\n\r\n";
    };
    struct Case {
        std::size_t size;
        bool chunked;
    };
    for (auto c : {Case{0, false}, Case{1000, false}, Case{1000, true}, Case{16384, false}, Case{1 << 20, false},
                   Case{(1 << 20) + 1, false}, Case{5 << 20, false}, Case{5 << 20, true}}) {
        SCOPED_TRACE(fmt::format("{} bytes{}", c.size, c.chunked ? ", chunked" : ""));
        // Takes the head and a little of the body, then breaks the connection.
        ScriptedBackend breaking([](Connection& client) { client.readUntil("b", 1s); });
        FakeBackend answering("second");
        Junction junction(
            fmt::format(R"({{"url":"{}","weight":100}},{{"url":"{}","weight":1}})", breaking.url(), answering.url()));
        std::string body = bodyOf(c.size);
        std::string framing = c.chunked ? "Transfer-Encoding: chunked" : fmt::format("Content-Length: {}", c.size);
        auto reply =
            sendRaw(junction.port,
                    fmt::format("POST /upload HTTP/1.1\r\nHost: h\r\n{}\r\nConnection: close\r\n\r\n", framing) +
                        (c.chunked ? chunked(body) : body),
                    10s);
        ASSERT_TRUE(reply) << junction.process.log();
        EXPECT_EQ(reply->body, "second");
        auto received = answering.requests();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_TRUE(received[0].body == body) << received[0].body.size();
        EXPECT_THAT(lowered(received[0].head), HasSubstr(fmt::format("content-length: {}\r\n", c.size)));
        EXPECT_THAT(junction.process.log(), HasSubstr("retrying next backend"));
    }

    FakeBackend gold("gold"), others("others");
    Junction routed(
        fmt::format(R"({{"url":"{}"}})", others.url()),
        {.routes = fmt::format(R"(,"body_routes":[{{"field":"user.tier","value":"gold","backends":[{{"url":"{}"}}]}}])",
                               gold.url())});
    std::string document = R"({"padding":")" + std::string(3 << 20, 'p') + R"(","user":{"tier":"gold"}})";
    for (bool isChunked : {false, true}) {
        std::string framing =
            isChunked ? "Transfer-Encoding: chunked" : fmt::format("Content-Length: {}", document.size());
        auto reply = sendRaw(routed.port,
                             fmt::format("POST /q HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n{}\r\n"
                                         "Connection: close\r\n\r\n",
                                         framing) +
                                 (isChunked ? chunked(document) : document),
                             10s);
        ASSERT_TRUE(reply) << routed.process.log();
        EXPECT_EQ(reply->body, "gold");
    }
    ASSERT_EQ(gold.requests().size(), 2u);
    EXPECT_TRUE(gold.requests()[1].body == document);
}

// A long body goes to the backend as it arrives. When the client stops
// sending in its middle, the client gets 400 and the backend, which took
// what came, is neither marked nor followed by another.
TEST(ForwardingTest, LongBodyCutByTheClientGets400AndMarksNobody) {
    const std::size_t statedLength = 5 << 20, sentLength = 2 << 20;
    std::size_t backendReceived = 0;
    {
        ScriptedBackend taking([&](Connection& junctionSide) {
            junctionSide.readUntilClosed(10s);
            backendReceived = junctionSide.received.size();
        });
        FakeBackend other("other");
        Junction junction(
            fmt::format(R"({{"url":"{}","weight":100}},{{"url":"{}","weight":1}})", taking.url(), other.url()));
        auto client = Connection::to(junction.port);
        ASSERT_TRUE(client.connected());
        client.send(fmt::format("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", statedLength) +
                    std::string(sentLength, 'b'));
        client.finishSending();
        ASSERT_TRUE(client.readUntilClosed(10s)) << junction.process.log();
        EXPECT_THAT(client.received, StartsWith("HTTP/1.1 400 "));
        EXPECT_THAT(client.received, EndsWith("failed to read request body\n"));
        EXPECT_TRUE(other.requests().empty());
        auto log = junction.process.log();
        EXPECT_THAT(log, Not(HasSubstr("retrying next backend")));
        EXPECT_THAT(log, Not(HasSubstr("cooldown until")));
    }
    EXPECT_GT(backendReceived, sentLength) << "the head and every byte the client sent went on";
}

// A backend may answer from the head alone and close on the body it never
// read, which resets the connection under the body still being sent. Its
// answer stands: it is relayed, judged by its status and not followed by
// another backend. Bodies past 1 MiB are sent as they arrive, and the
// client's connection, whose body is left unread, closes after the answer;
// smaller ones are sent once they arrived whole.
TEST(ForwardingTest, AnswerBeforeTheBodyWasTakenIsRelayed) {
    struct Case {
        std::size_t bodySize;
        int status;
        bool marked;
    };
    for (auto c : {Case{32 << 20, 413, false}, Case{32 << 20, 502, true}, Case{1 << 20, 413, false}}) {
        SCOPED_TRACE(fmt::format("{} bytes, {}", c.bodySize, c.status));
        ScriptedBackend early([&](Connection& junctionSide) {
            junctionSide.send(fmt::format(
                "HTTP/1.1 {} Early\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nearly", c.status));
        });
        FakeBackend other("other");
        Junction junction(
            fmt::format(R"({{"url":"{}","weight":100}},{{"url":"{}","weight":1}})", early.url(), other.url()));
        auto reply = sendRaw(junction.port,
                             fmt::format("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", c.bodySize) +
                                 std::string(c.bodySize, 'b'));
        ASSERT_TRUE(reply) << junction.process.log();
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, "early");
        bool bodyLeftUnread = c.bodySize > (1 << 20);
        EXPECT_EQ(lowered(reply->head).find("connection: close\r\n") != std::string::npos, bodyLeftUnread);
        EXPECT_TRUE(other.requests().empty());
        auto log = junction.process.log();
        EXPECT_THAT(log, Not(HasSubstr("retrying next backend")));
        EXPECT_EQ(log.find("marking dead") != std::string::npos, c.marked) << log;
    }
}

// A backend's 100 Continue is its recorded status whether or not the client
// expected one: a 500 after it marks nobody. The client gets one 100, from
// junction when it expected one (the backend's is not passed on a second
// time), else the backend's.
TEST(ForwardingTest, ContinueBeforeServerErrorMarksNobodyWithOrWithoutExpect) {
    for (bool expect : {false, true}) {
        SCOPED_TRACE(expect ? "with Expect" : "without Expect");
        ScriptedBackend continuing([](Connection& junctionSide) {
            junctionSide.send("HTTP/1.1 100 Continue\r\n\r\n");
            junctionSide.readUntil("body");
            junctionSide.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops");
        });
        Junction junction(fmt::format(R"({{"url":"{}"}})", continuing.url()));
        auto client = Connection::to(junction.port);
        ASSERT_TRUE(client.connected());
        std::string head =
            fmt::format("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n{}Connection: close\r\n\r\n",
                        expect ? "Expect: 100-continue\r\n" : "");
        if (expect) {
            client.send(head);
            ASSERT_TRUE(client.readUntil("HTTP/1.1 100 Continue\r\n\r\n")) << junction.process.log();
            client.send("body");
        } else {
            client.send(head + "body");
        }
        ASSERT_TRUE(client.readUntilClosed()) << junction.process.log();
        EXPECT_THAT(client.received, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 "));
        EXPECT_THAT(client.received, EndsWith("\r\n\r\noops"));
        EXPECT_THAT(junction.process.log(), Not(HasSubstr("marking dead")));
    }
}

TEST(ForwardingTest, BodiesPastTheMaximumGet413) {
    FakeBackend backend("a");
    Junction junction(fmt::format(R"({{"url":"{}"}})", backend.url()), {.args = {"-max-body-size", "2M"}});
    std::string tooLarge((2 << 20) + 1, 'x');
    for (auto request : {fmt::format("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", tooLarge.size()),
                         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", tooLarge.size(), tooLarge)}) {
        auto reply = sendRaw(junction.port, request, 10s);
        ASSERT_TRUE(reply) << junction.process.log();
        EXPECT_EQ(reply->status, 413);
        EXPECT_EQ(reply->body, "request body too large\n");
        EXPECT_THAT(lowered(reply->head), HasSubstr("connection: close\r\n"));
    }
    EXPECT_TRUE(backend.requests().empty());
}

// A wrong proxy password: the proxy's 407 page never reaches the client; the
// backend behind the proxy cools down and the next backend answers.
TEST(ForwardingTest, ProxyRefusingItsCredentialsFailsOverAndIsNeverRelayed) {
    FakeBackend proxy("proxy", [](const RawRequest&) {
        const std::string page = "<html>proxy.internal: access denied</html>";
        return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy.internal\"\r\n"
               "Content-Length: " +
               std::to_string(page.size()) + "\r\n\r\n" + page;
    });
    FakeBackend direct("direct");
    Junction junction(R"({"url":"http://backend.test","weight":1},{"url":")" + direct.url() + R"(","weight":1})",
                      {.proxy = fmt::format(R"({{"http_proxy":"http://u:wrong@127.0.0.1:{}","no_proxy":"127.0.0.1"}})",
                                            proxy.port())});
    auto reply = get(junction.port, "/x");
    ASSERT_TRUE(reply.has_value()) << junction.process.log();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "direct");
    EXPECT_THAT(lowered(reply->head), Not(HasSubstr("proxy-authenticate")));
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_THAT(proxy.requests()[0].head, StartsWith("GET http://backend.test/x HTTP/1.1\r\n"));
    auto log = junction.process.log();
    EXPECT_THAT(log, HasSubstr(fmt::format("[error] 127.0.0.1:{} -> backend.test: proxy 127.0.0.1:{}: answered with "
                                           "status 407 \u2014 retrying next backend",
                                           junction.port, proxy.port())));
    EXPECT_THAT(log, HasSubstr("[circuit] backend backend.test unavailable"));
}

// With response_timeout_seconds, a backend that takes the whole request and
// does not answer in time is a transport failure: its connection is closed,
// it cools down and the next backend answers. A long body goes to the first
// backend as it arrives, which the bound starts after as well.
TEST(ForwardingTest, BackendSilentPastTheResponseTimeoutFailsOver) {
    for (std::size_t bodySize : {std::size_t{0}, std::size_t{2} << 20}) {
        SCOPED_TRACE(fmt::format("{} bytes", bodySize));
        std::atomic<bool> closedByJunction{false};
        ScriptedBackend silent([&](Connection& client) { closedByJunction = client.readUntilClosed(5s); });
        FakeBackend answering("second");
        Junction junction(
            fmt::format(R"({{"url":"{}","weight":100}},{{"url":"{}","weight":1}})", silent.url(), answering.url()),
            {.routes = R"(,"response_timeout_seconds":1)"});
        const std::string method = bodySize == 0 ? "GET" : "POST";
        auto reply =
            sendRaw(junction.port,
                    fmt::format("{} /slow HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                method, bodySize) +
                        std::string(bodySize, 'b'),
                    10s);
        ASSERT_TRUE(reply) << junction.process.log();
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "second");
        ASSERT_EQ(answering.requests().size(), 1u);
        EXPECT_EQ(answering.requests()[0].body.size(), bodySize);
        const std::string silentHost = silent.url().substr(std::string_view("http://").size());
        auto log = junction.process.log();
        EXPECT_THAT(log, HasSubstr(fmt::format("[error] 127.0.0.1:{} -> {}: timed out after 1s waiting for the answer "
                                               "\u2014 retrying next backend",
                                               junction.port, silentHost)));
        EXPECT_THAT(log, HasSubstr(fmt::format("[circuit] backend {} unavailable, cooldown until", silentHost)));
        EXPECT_TRUE(closedByJunction);
    }
}

}  // namespace
}  // namespace junction::testing
