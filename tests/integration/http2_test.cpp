// HTTP/2 toward clients through the running program: real clients (curl,
// nghttp, h2load, httpx), every behaviour of an HTTP/1 request checked over
// HTTP/2, and hostile clients (http2_peer.py) that must stay bounded in
// memory and delay nobody else. Every case runs twice: with prior knowledge
// on a plain listener, and with h2 agreed by ALPN on a TLS listener whose
// certificate comes from a test authority.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/test_pki.hpp"
#include "support.hpp"
#include "tls_client.hpp"

namespace junction::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Resident memory of a process, from /proc/<pid>/status.
long residentKiB(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// The first CPU this process may run on: junction runs on it alone, with one
// worker, so that a hostile client and the others share one event loop.
std::string firstCpu() {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
    return "0";
}

// A backend whose every answer is a body of `bytes`, sent as fast as the
// proxy takes it, for up to `connections` requests at once.
ScriptedBackend streamingBackend(std::size_t bytes, int connections) {
    return ScriptedBackend(
        [bytes](Connection& proxy) {
            if (!proxy.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", bytes))) return;
            const std::string piece(64 * 1024, 'x');
            for (std::size_t sent = 0; sent < bytes && proxy.send(piece); sent += piece.size()) {
            }
        },
        connections);
}

// How a client comes to speak HTTP/2 to a listener.
enum class Transport { priorKnowledge, tls };

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::tls ? "TlsAlpn" : "PriorKnowledge";
}

// junction on one CPU with a listener on 127.0.0.1 (a TLS one for
// Transport::tls): a default pool whose backend gets an injected header, a
// prefix, a cookie and a body route, a pool whose first backend refuses
// connections, one whose only backend does, and `extraRoutes` (more members
// of "routes"). Its access log is access.log in its folder.
class Http2Junction {
public:
    explicit Http2Junction(Transport transport, const std::string& extraRoutes = "", std::vector<std::string> args = {})
        : port_(freePort()),
          refused_(freePort()),
          pki_(transport == Transport::tls ? std::make_optional<TestPki>() : std::nullopt),
          config_(dir, configJson(extraRoutes)),
          process_(dir, "taskset", withBinary(std::move(args)), {{"JUNCTION_ADMIN_PASSWORD", "secret"}},
                   "junction.log") {
        if (!process_.waitForLog("admin UI:")) throw std::runtime_error("junction did not start: " + process_.log());
        for (int i = 0; i < 300 && !get(port_, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);
    }

    int port() const { return port_; }
    std::string url(std::string_view path) const {
        return fmt::format("{}://127.0.0.1:{}{}", pki_ ? "https" : "http", port_, path);
    }
    std::string label() const { return fmt::format("127.0.0.1:{}", port_); }
    int refusedPort() const { return refused_; }
    const Subprocess& process() const { return process_; }
    std::string accessLog() const { return dir.read("access.log"); }

    // Runs a client program to its end (bounded in time); what it printed.
    std::string run(const std::string& program, std::vector<std::string> args) const {
        Subprocess client(dir, program, std::move(args), {}, fmt::format("client-{}.log", ++clients_));
        if (!client.waitExit(30s)) return "(the client did not finish)";
        return client.log();
    }
    // What curl is told to speak HTTP/2 here, followed by `args`.
    std::vector<std::string> curlArgs(std::vector<std::string> args) const {
        std::vector<std::string> http2{"--http2-prior-knowledge"};
        if (pki_) http2 = {"--http2", "--cacert", pki_->caFile()};
        args.insert(args.begin(), http2.begin(), http2.end());
        return args;
    }
    std::string curl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-sS", "-w", "\n%{http_version}"});
        return run("curl", curlArgs(std::move(args)));
    }
    // http2_peer.py's command line for `args`.
    std::vector<std::string> peerArgs(std::vector<std::string> args) const {
        args.insert(args.begin(), std::to_string(port_));
        if (pki_) args.insert(args.begin(), {"--tls", pki_->caFile()});
        args.insert(args.begin(), JUNCTION_HTTP2_PEER);
        return args;
    }
    std::string peer(std::vector<std::string> args) const { return run(JUNCTION_PYTHON, peerArgs(std::move(args))); }
    // A GET of `path` over HTTP/1.1 on a connection of its own.
    std::optional<HttpReply> getOverHttp1(const std::string& path) const {
        if (!pki_) return get(port_, path);
        TlsClient client(port_, pki_->caFile());
        if (!client.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path)))
            return std::nullopt;
        return client.receive();
    }
    // The authority that signed the listener's certificate ("" on a plain listener).
    std::string caFile() const { return pki_ ? pki_->caFile() : ""; }

    FakeBackend fallback{"default"}, prefixed{"prefixed"}, gold{"gold"}, bodyGold{"body-gold"}, second{"second"};
    TempDir dir;

private:
    std::string configJson(const std::string& extraRoutes) {
        auto pool = [](const std::string& url) { return fmt::format(R"([{{"url":"{}"}}])", url); };
        std::string tls;
        if (pki_) {
            auto [cert, key] = pki_->issue("site", "IP:127.0.0.1");
            tls = fmt::format(R"("tls":{{"cert_file":"{}","key_file":"{}"}},)", cert, key);
        }
        return fmt::format(
            R"({{"cooldown_seconds":60,"proxy":{{}},"listeners":[{{"listen":"127.0.0.1:{}",{})"
            R"("backends":[{{"url":"{}","headers":{{"X-Api-Key":"k1"}}}}],)"
            R"("routes":[{{"prefix":"/v1","backends":{}}},{{"prefix":"/dead","backends":{}}},)"
            R"({{"prefix":"/upload","backends":[{{"url":"{}","weight":100}},{{"url":"{}","weight":1}}]}}{}],)"
            R"("cookie_routes":[{{"cookie":"tier","value":"gold","backends":{}}}],)"
            R"("body_routes":[{{"field":"user.tier","value":"gold","backends":{}}}]}}]}})",
            port_, tls, fallback.url(), pool(prefixed.url()), pool(refusedUrl()), refusedUrl(), second.url(),
            extraRoutes, pool(gold.url()), pool(bodyGold.url()));
    }
    std::string refusedUrl() const { return fmt::format("http://127.0.0.1:{}", refused_); }
    static std::vector<std::string> withBinary(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", firstCpu(), std::getenv("JUNCTION_BINARY"), "-access-log", "access.log"});
        return args;
    }
    struct Config {
        Config(const TempDir& dir, const std::string& json) { dir.write("config.json", json); }
    };

    int port_;
    int refused_;
    std::optional<TestPki> pki_;
    Config config_;
    Subprocess process_;
    mutable int clients_ = 0;
};

class Http2Test : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, Http2Test, ::testing::Values(Transport::priorKnowledge, Transport::tls),
                         transportName);

// One request each of curl, nghttp and httpx: every one speaks HTTP/2; and
// curl asking for HTTP/1.1 is served it on the same listener.
TEST_P(Http2Test, RealClientsAreServedOverHttp2) {
    Http2Junction junction(GetParam());
    const std::string url = junction.url("/v1/hello");
    // Over TLS httpx offers h2 and http/1.1 and trusts the test authority alone.
    const std::string httpx =
        "import httpx, sys\n"
        "options = {'verify': sys.argv[2]} if sys.argv[2] else {'http1': False}\n"
        "with httpx.Client(http2=True, **options) as c:\n"
        "    r = c.get(sys.argv[1])\n"
        "    print(r.http_version, r.status_code, r.text)\n";
    struct Client {
        std::string name, program;
        std::vector<std::string> args;
        std::string served;  // what the output holds when the answer came in the protocol asked for
    };
    for (const auto& client : {
             Client{"curl", "curl", junction.curlArgs({"-sS", "-w", " %{http_version}", url}), "prefixed 2"},
             // The last of curl's protocol options counts.
             Client{"curl --http1.1", "curl", junction.curlArgs({"-sS", "--http1.1", "-w", " %{http_version}", url}),
                    "prefixed 1.1"},
             Client{"nghttp", "nghttp", {"-v", url}, "recv HEADERS frame"},
             Client{"httpx", JUNCTION_PYTHON, {"-c", httpx, url, junction.caFile()}, "HTTP/2 200 prefixed"},
         }) {
        SCOPED_TRACE(client.name);
        auto output = junction.run(client.program, client.args);
        EXPECT_THAT(output, HasSubstr(client.served));
        EXPECT_THAT(output, HasSubstr("prefixed"));
    }
    EXPECT_EQ(junction.prefixed.requests().size(), 4u);
}

// Cookie (over several cookie fields), body field, prefix and default pool,
// each with the attempt line and the request as its backend gets it.
TEST_P(Http2Test, RoutesByCookieBodyFieldAndPrefixWithInjectedHeaders) {
    Http2Junction junction(GetParam());
    struct Case {
        std::vector<std::string> args;
        const FakeBackend* backend;
        std::string attempt;     // the attempt line, after the time
        std::string receivedAs;  // part of the request head the backend received, lower case
    };
    const std::string l = junction.label();
    const std::vector<Case> cases = {
        {{"-H", "cookie: a=1", "-H", "cookie: tier=gold", junction.url("/v1/x")},
         &junction.gold,
         fmt::format("GET /v1/x [{} (cookie:tier=gold)]", l),
         "\r\ncookie: a=1; tier=gold\r\n"},
        {{"-H", "content-type: application/json", "--data-binary", R"({"user":{"tier":"gold"}})", junction.url("/q")},
         &junction.bodyGold,
         fmt::format("POST /q [{} (body:user.tier=gold)]", l),
         "\r\ncontent-length: 24\r\n"},
        {{junction.url("/v1/chat?n=1")}, &junction.prefixed, fmt::format("GET /chat [{}/v1]", l), "get /chat?n=1 "},
        {{junction.url("/other")}, &junction.fallback, fmt::format("GET /other [{}]", l), "\r\nx-api-key: k1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attempt);
        auto before = c.backend->requests().size();
        auto output = junction.curl(c.args);
        auto received = c.backend->requests();
        ASSERT_EQ(received.size(), before + 1) << output << junction.process().log();
        EXPECT_THAT(lowered(received.back().head), HasSubstr(c.receivedAs));
        EXPECT_THAT(lowered(received.back().head), HasSubstr("\r\nhost: 127.0.0.1:"));
        // The requests before it on the same worker left nothing in its head.
        if (c.backend != &junction.gold) {
            EXPECT_THAT(lowered(received.back().head), Not(HasSubstr("\r\ncookie:")));
        }
        EXPECT_THAT(junction.process().log(), HasSubstr(c.attempt));
    }
}

// A body larger than what is held in memory goes to the first backend as it
// arrives; that backend refuses, and the second gets the same bytes.
TEST_P(Http2Test, FailoverReplaysTheBody) {
    Http2Junction junction(GetParam());
    std::string body(3 << 20, 'b');
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    junction.dir.write("body", body);
    auto output =
        junction.curl({"--data-binary", "@" + (junction.dir.path() / "body").string(), junction.url("/upload")});
    EXPECT_THAT(output, HasSubstr("second\n2"));
    auto received = junction.second.requests();
    ASSERT_EQ(received.size(), 1u) << junction.process().log();
    EXPECT_TRUE(received[0].body == body) << received[0].body.size();
    auto log = junction.process().log();
    EXPECT_THAT(log,
                HasSubstr(fmt::format("POST / [{}/upload] -> 127.0.0.1:{}", junction.label(), junction.refusedPort())));
    EXPECT_THAT(log, HasSubstr("retrying next backend"));
}

// Every event of a stream reaches the client before the backend sends the next.
TEST_P(Http2Test, EventStreamArrivesEventByEvent) {
    std::atomic<bool> firstEventSeen{false};
    ScriptedBackend events = twoEventsBackend(firstEventSeen);
    Http2Junction junction(GetParam(),
                           fmt::format(R"(,{{"prefix":"/events","backends":[{{"url":"{}"}}]}})", events.url()));
    Subprocess client(junction.dir, "curl", junction.curlArgs({"-sSNi", junction.url("/events")}), {}, "sse.log");
    EXPECT_TRUE(client.waitForLog("data: one", 10s)) << junction.process().log();
    EXPECT_THAT(client.log(), Not(HasSubstr("two")));
    firstEventSeen = true;
    EXPECT_TRUE(client.waitForLog("data: two", 10s));
    EXPECT_TRUE(client.waitExit(10s));
    EXPECT_THAT(client.log(), HasSubstr("HTTP/2 200"));
}

// The replies junction writes itself are the same over HTTP/2.
TEST_P(Http2Test, ErrorRepliesAndRetryAfterAsOnHttp1) {
    Http2Junction junction(GetParam(), "", {"-max-body-size", "1K"});
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;  // parts of the output (head lower case, then body)
    };
    const std::string plainText = "content-type: text/plain; charset=utf-8\r\n";
    const std::vector<Case> cases = {
        {{junction.url("/ruv/nope")},
         {"http/2 404", plainText, "x-content-type-options: nosniff", "404 page not found\n"}},
        {{"--path-as-is", junction.url("/a/../b")}, {"http/2 301", "location: /b"}},
        {{junction.url("/dead/x")}, {"http/2 503", plainText, "retry-after: 60\r\n", "all backends unavailable\n"}},
        {{junction.url("/dead/x")}, {"http/2 503", "retry-after: ", "all backends unavailable\n"}},
        {{"--data-binary", std::string(2048, 'x'), junction.url("/v1/x")}, {"http/2 413", "request body too large\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto args = c.args;
        args.insert(args.begin(), "-i");
        auto output = lowered(junction.curl(args));
        for (const auto& part : c.expected) EXPECT_THAT(output, HasSubstr(lowered(part)));
    }
    EXPECT_THAT(junction.process().log(),
                HasSubstr(fmt::format("[circuit] {}/dead: all backends in cooldown", junction.label())));
}

TEST_P(Http2Test, AdminApiAndPageAnswer) {
    Http2Junction junction(GetParam());
    EXPECT_THAT(junction.curl({junction.url("/ruv/status")}), HasSubstr(R"("healthy":true)"));
    EXPECT_THAT(junction.curl({"-i", junction.url("/ruv/config")}), HasSubstr("invalid password"));
    auto config = junction.dir.read("config.json");
    EXPECT_EQ(junction.curl({"-H", "x-admin-password: secret", junction.url("/ruv/config")}), config + "\n2");
    EXPECT_THAT(junction.curl({"-H", "x-admin-password: secret", "-H", "content-type: application/json",
                               "--data-binary", config, junction.url("/ruv/config")}),
                HasSubstr(R"({"ok":true})"));
    EXPECT_THAT(junction.curl({junction.url("/ruv")}), HasSubstr("</html>"));
}

// A bounded h2load run: every request answered, each in the access log and
// in the metrics as on HTTP/1.
TEST_P(Http2Test, H2loadRunIsLoggedAndCounted) {
    Http2Junction junction(GetParam());
    auto output = junction.run("h2load", {"-n", "1000", "-c", "2", "-m", "10", junction.url("/v1/load")});
    EXPECT_THAT(output, HasSubstr("Application protocol: h2"));  // h2c with prior knowledge
    EXPECT_THAT(output, HasSubstr("1000 succeeded")) << output;
    EXPECT_EQ(countOf(junction.accessLog(), R"("path":"/v1/load","route":)"), 1000);
    std::smatch count;
    auto metrics = junction.curl({junction.url("/ruv/metrics")});
    ASSERT_TRUE(std::regex_search(metrics, count,
                                  std::regex(R"(junction_requests_total\{[^}]*route="[^"]*/v1",code="2xx"\} (\d+))")))
        << metrics;
    EXPECT_EQ(count[1], "1000");
}

// What a client that speaks HTTP/2 oddly gets, on a connection that serves on.
TEST_P(Http2Test, OddButHarmlessClientsAreServed) {
    Http2Junction junction(GetParam());
    // The preface split over two reads is still HTTP/2.
    EXPECT_THAT(junction.peer({"split-preface", "/v1/x"}), HasSubstr(R"("statuses": {"1": 200})"));
    // A request asking for a protocol switch is malformed in HTTP/2: its
    // stream is reset (PROTOCOL_ERROR), the next one answered.
    EXPECT_THAT(junction.peer({"upgrade", "/v1/x"}), HasSubstr(R"("statuses": {"3": 200}, "resets": {"1": 1})"));
    EXPECT_EQ(junction.prefixed.requests().size(), 2u);
}

// Each hostile client meets its bound; meanwhile junction's memory stays
// within a few MiB and another client is answered at once.
TEST_P(Http2Test, HostileClientsAreBounded) {
    ScriptedBackend big = streamingBackend(8 << 20, 100);
    int hangPort = 0;
    int hang = listenOnLoopback(0, &hangPort);  // takes connections into its backlog and never answers
    Http2Junction junction(GetParam(),
                           fmt::format(R"(,{{"prefix":"/big","backends":[{{"url":"{}"}}]}},)"
                                       R"({{"prefix":"/hang","backends":[{{"url":"http://127.0.0.1:{}"}}]}})",
                                       big.url(), hangPort));
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::function<void(const std::string&)> check;  // of the peer's result
    };
    const std::vector<Case> cases = {
        {"header list past 64 KiB",
         {"large-headers", "70000", "/v1/x"},
         [](const std::string& r) { EXPECT_THAT(r, HasSubstr(R"("statuses": {"1": 431, "3": 200})")); }},
        {"HPACK bomb",
         {"hpack-bomb", "/v1/x"},
         [](const std::string& r) { EXPECT_THAT(r, HasSubstr(R"("statuses": {"1": 431})")); }},
        {"CONTINUATION flood",
         {"continuation-flood", "10000"},
         [](const std::string& r) { EXPECT_THAT(r, HasSubstr(R"("closed": true)")); }},
        {"rapid reset",
         {"rapid-reset", "2000", "/hang/x"},
         [](const std::string& r) { EXPECT_THAT(r, HasSubstr(R"("goaway": 11, "closed": true)")); }},
        {"streams past 100",
         {"many-streams", "150", "/hang/x", "2"},
         [](const std::string& r) { EXPECT_EQ(countOf(r, ": 7"), 50) << r; }},
        {"window never opened",
         {"shut-window", "100", "/big/x", "3"},
         [](const std::string& r) { EXPECT_THAT(r, HasSubstr(R"("received": 0)")); }},
    };
    const pid_t pid = junction.process().pid();
    const long startKiB = residentKiB(pid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Subprocess peer(junction.dir, JUNCTION_PYTHON, junction.peerArgs(c.args), {}, "peer-" + c.args[0] + ".log");
        // Sampled while it runs, and once it is done.
        long peakKiB = 0;
        std::optional<std::chrono::steady_clock::duration> otherWait;
        while (!peer.waitExit(50ms)) {
            peakKiB = std::max(peakKiB, residentKiB(pid));
            if (!otherWait && peer.waitForLog("holding", 0ms)) {
                auto started = std::chrono::steady_clock::now();
                auto reply = junction.getOverHttp1("/v1/other");
                otherWait = std::chrono::steady_clock::now() - started;
                EXPECT_TRUE(reply && reply->status == 200);
            }
        }
        peakKiB = std::max(peakKiB, residentKiB(pid));
        c.check(peer.log());
        if (residentMemoryIsTelling) {
            EXPECT_LT(peakKiB - startKiB, 16 * 1024)
                << "KiB at the peak: " << peakKiB << ", at the start: " << startKiB;
        }
        auto started = std::chrono::steady_clock::now();
        auto reply = junction.getOverHttp1("/v1/other");
        EXPECT_TRUE(reply && reply->status == 200);
        EXPECT_LT(std::max(otherWait.value_or(0s), std::chrono::steady_clock::now() - started), 1s);
        std::cout << c.name << ": resident memory at most " << (peakKiB - startKiB) / 1024.0
                  << " MiB above the start\n";
    }
    ::close(hang);
}

}  // namespace
}  // namespace junction::testing
