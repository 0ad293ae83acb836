// A listener that serves TLS, through the running program with real clients
// (curl, openssl s_client and a client of OpenSSL's own) and certificates of
// an authority made for the test: what it offers, what it serves, what it
// refuses, and how a reload treats its certificate.
#include <sched.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "common/test_pki.hpp"
#include "support.hpp"
#include "tls_client.hpp"

namespace junction::testing {
namespace {

using ::testing::HasSubstr;

const std::string adminSecret = "tls-admin-secret";

std::string backendMember(const std::string& url) { return fmt::format(R"({{"url":"{}","weight":1}})", url); }

std::string tlsJson(const std::string& cert, const std::string& key) {
    return fmt::format(R"({{"cert_file":"{}","key_file":"{}"}})", cert, key);
}

// One listener on 127.0.0.1:port with the default pool `backends`, the
// members `more` and the tls member `tls`.
std::string configWith(int port, const std::string& backends, const std::string& tls, const std::string& more = "") {
    return fmt::format(
        R"({{"cooldown_seconds":60,"listeners":[{{"listen":"127.0.0.1:{}","backends":[{}]{},"tls":{}}}]}})", port,
        backends, more, tls);
}

// The certificate's notAfter in seconds since the Unix epoch.
long notAfterOf(const std::string& certFile) {
    FILE* file = std::fopen(certFile.c_str(), "r");
    if (!file) return -1;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!certificate) return -1;
    std::tm parts{};
    ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &parts);
    X509_free(certificate);
    return static_cast<long>(timegm(&parts));
}

// What a command-line client printed (standard output and error), and its exit status.
struct ToolRun {
    std::optional<int> status;
    std::string output;
};

ToolRun runTool(const TempDir& dir, const std::string& program, std::vector<std::string> args,
                const std::string& input = "") {
    static std::atomic<int> runs{0};
    int run = runs++;
    std::string inputName;
    if (!input.empty()) {
        inputName = fmt::format("input-{}.txt", run);
        dir.write(inputName, input);
    }
    Subprocess tool(dir, program, std::move(args), {}, fmt::format("{}-{}.log", program, run), inputName);
    auto status = tool.waitExit(30s);
    return {status, tool.log()};
}

class TlsListenerTest : public ::testing::Test {
protected:
    TestPki pki;
    TempDir dir;
    int port = freePort();
    std::pair<std::string, std::string> site = pki.issue("site", "IP:127.0.0.1");
    FakeBackend alpha{"alpha"};
    std::optional<JunctionProcess> junction;

    std::string address() const { return fmt::format("127.0.0.1:{}", port); }
    std::string url(const std::string& path) const { return fmt::format("https://{}{}", address(), path); }

    // Starts junction on `config`; true once it serves.
    bool start(const std::string& config) {
        dir.write("config.json", config);
        junction.emplace(dir, std::vector<std::string>{},
                         std::map<std::string, std::string>{{"JUNCTION_ADMIN_PASSWORD", adminSecret}});
        return junction->waitForLog("admin UI:");
    }
    bool startWith(const std::string& tls) { return start(configWith(port, backendMember(alpha.url()), tls)); }

    // curl over TLS 1.2 or 1.3, HTTP/1.1, trusting the test authority alone;
    // the body, a line feed and the status follow what curl reports.
    ToolRun curl(const std::string& path, std::vector<std::string> options = {}) {
        std::vector<std::string> args{"-sS", "--http1.1", "--cacert", pki.caFile(), "-w", "\n%{http_code}"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(url(path));
        return runTool(dir, "curl", std::move(args));
    }
    ToolRun upload(const std::string& config) {
        dir.write("upload.json", config);
        return curl("/ruv/config",
                    {"-X", "POST", "-H", "X-Admin-Password: " + adminSecret, "-H", "Content-Type: application/json",
                     "--data-binary", "@" + (dir.path() / "upload.json").string()});
    }
    // The name on the certificate a new connection is shown.
    std::string servedName() { return TlsClient(port, pki.caFile()).peerName(); }
    std::string expirySample() {
        auto scrape = curl("/ruv/metrics").output;
        auto series = fmt::format("junction_tls_certificate_expiry_timestamp_seconds{{listener=\"{}\"}} ", address());
        auto at = scrape.find(series);
        if (at == std::string::npos) return {};
        at += series.size();
        return scrape.substr(at, scrape.find('\n', at) - at);
    }
};

TEST_F(TlsListenerTest, ServesRoutesFailoverAndTheAdminSurface) {
    FakeBackend beta("beta");
    int refused = freePort();
    auto routes = fmt::format(R"(,"routes":[{{"prefix":"/v1","backends":[{}]}}])", backendMember(beta.url()));
    ASSERT_TRUE(start(
        configWith(port, backendMember(fmt::format("http://127.0.0.1:{}", refused)) + "," + backendMember(alpha.url()),
                   tlsJson(site.first, site.second), routes)))
        << junction->log();
    EXPECT_TRUE(junction->waitForLog(fmt::format("admin UI: https://{}/ruv", address())));

    // Rotation sends one of the two to the refused backend first: it fails over.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(curl("/x").output, "alpha\n200");
    EXPECT_TRUE(junction->waitForLog(fmt::format("[circuit] backend 127.0.0.1:{} unavailable", refused)));
    EXPECT_EQ(curl("/v1/page").output, "beta\n200");
    ASSERT_FALSE(beta.requests().empty());
    EXPECT_TRUE(beta.requests().back().head.starts_with("GET /page HTTP/1.1\r\n"));

    auto status = curl("/ruv/status").output;
    EXPECT_THAT(status, HasSubstr(fmt::format(R"("listen":"{}")", address())));
    EXPECT_TRUE(status.ends_with("\n200")) << status;
    EXPECT_EQ(expirySample(), std::to_string(notAfterOf(site.first)));
}

TEST_F(TlsListenerTest, OffersTls12And13WithH2AndHttp11ByAlpnAndNothingOlder) {
    ASSERT_TRUE(startWith(tlsJson(site.first, site.second))) << junction->log();
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string seen;
    };
    // The old versions are offered with every cipher allowed, so that it is
    // the server that says no.
    for (const auto& c : std::vector<Case>{
             {"TLS 1.3", {"-v", "--http1.1", "--tlsv1.3"}, "SSL connection using TLSv1.3"},
             {"TLS 1.2", {"-v", "--http1.1", "--tlsv1.2", "--tls-max", "1.2"}, "SSL connection using TLSv1.2"},
             {"TLS 1.1",
              {"-v", "--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0"},
              "TLS alert, protocol version"},
             {"TLS 1.0",
              {"-v", "--tlsv1.0", "--tls-max", "1.0", "--ciphers", "DEFAULT@SECLEVEL=0"},
              "TLS alert, protocol version"},
         }) {
        auto run = curl("/ruv/status", c.options);
        EXPECT_THAT(run.output, HasSubstr(c.seen)) << c.name;
        bool accepted = c.seen.starts_with("SSL connection");
        EXPECT_EQ(run.status, accepted ? 0 : 35) << c.name << "\n" << run.output;
        if (accepted) {
            EXPECT_THAT(run.output, HasSubstr("ALPN: server accepted http/1.1")) << c.name;
        }
    }
    // A client offering both is served HTTP/2, on either version.
    for (std::string version : {"--tlsv1.3", "--tlsv1.2"}) {
        auto run = curl("/ruv/status", {"-v", "--http2", version, "--tls-max", version.substr(6)});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_THAT(run.output, HasSubstr("ALPN: server accepted h2")) << version;
        EXPECT_THAT(run.output, HasSubstr("< HTTP/2 200")) << version;
    }
    // A client that offers only protocols it is not served in is told so.
    auto otherOnly = runTool(dir, "openssl",
                             {"s_client", "-connect", address(), "-CAfile", pki.caFile(), "-alpn", "spdy/3.1"}, "\n");
    EXPECT_THAT(otherOnly.output, HasSubstr("alert no application protocol"));
}

TEST_F(TlsListenerTest, ResumesSessionsByTicket) {
    ASSERT_TRUE(startWith(tlsJson(site.first, site.second))) << junction->log();
    const std::string request = "GET /ruv/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (std::string version : {"-tls1_2", "-tls1_3"}) {
        auto session = (dir.path() / ("session" + version)).string();
        std::vector<std::string> args{"s_client", version, "-ign_eof", "-connect", address(), "-CAfile", pki.caFile()};
        auto withSession = [&](const std::string& option) {
            auto all = args;
            all.insert(all.end(), {option, session});
            return runTool(dir, "openssl", all, request).output;
        };
        EXPECT_THAT(withSession("-sess_out"), HasSubstr("New, TLSv1.")) << version;
        auto resumed = withSession("-sess_in");
        EXPECT_THAT(resumed, HasSubstr("Reused, TLSv1.")) << version << "\n" << resumed;
        EXPECT_THAT(resumed, HasSubstr("HTTP/1.1 200 OK")) << version;
    }
}

// Many clients that reconnect at once, each with the ticket of its last
// connection: every handshake completes, although a socket reported readable
// sometimes has nothing to read yet.
TEST_F(TlsListenerTest, ClientsReconnectingTogetherAreAllServed) {
    // One worker, as the race needs its accepts and handshakes on one loop:
    // junction sizes its workers from the CPUs it may run on.
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Answers that take a while keep many handshakes and requests under way together.
    FakeBackend slow("slow", [](const RawRequest&) {
        std::this_thread::sleep_for(40ms);
        return FakeBackend::okResponse("slow");
    });
    bool started = start(configWith(port, backendMember(slow.url()), tlsJson(site.first, site.second)));
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(started) << junction->log();
    auto run = runTool(dir, "h2load", {"--h1", "-c50", "-n2000", "-H", "Connection: close", url("/x")});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("2000 succeeded, 0 failed")) << run.output;
}

TEST_F(TlsListenerTest, PlainHttpOnTheTlsPortIsAnswered400AndClosed) {
    ASSERT_TRUE(startWith(tlsJson(site.first, site.second))) << junction->log();
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    auto reply = exchange(fd, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "client sent an HTTP request to an HTTPS server\n");
    EXPECT_THAT(reply->head, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(reply->head, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
    EXPECT_THAT(reply->head, HasSubstr("Connection: close\r\n"));
    pollfd p{fd, POLLIN, 0};
    char byte;
    EXPECT_TRUE(::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 0) << "the connection stays open";
    ::close(fd);
    EXPECT_TRUE(alpha.requests().empty());
}

// A client that says nothing, and one that stops in the middle of its hello,
// are dropped once the handshake's bound has passed; others are served meanwhile.
TEST_F(TlsListenerTest, DropsClientsThatDoNotFinishTheirHandshake) {
    ASSERT_TRUE(startWith(tlsJson(site.first, site.second))) << junction->log();
    auto started = std::chrono::steady_clock::now();
    int silent = connectLoopback(port), halfway = connectLoopback(port);
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfway, 0);
    const char helloStart[] = "\x16\x03\x01\x00\x80\x01";
    ::send(halfway, helloStart, sizeof helloStart - 1, MSG_NOSIGNAL);
    EXPECT_EQ(curl("/x").output, "alpha\n200");
    for (int fd : {silent, halfway}) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        EXPECT_TRUE(::poll(&p, 1, 20000) == 1 && ::recv(fd, &byte, 1, 0) <= 0);
        ::close(fd);
    }
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 15s);
}

// Requests that come in TLS records of their own, one after the other, wait
// in the TLS layer while the first is served: each is answered in turn.
TEST_F(TlsListenerTest, AnswersRequestsPipelinedInSeparateRecords) {
    ASSERT_TRUE(startWith(tlsJson(site.first, site.second))) << junction->log();
    TlsClient client(port, pki.caFile());
    ASSERT_TRUE(client.connected());
    const std::string request = "GET /r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(request));
    for (int i = 0; i < 3; ++i) {
        auto reply = client.receive();
        ASSERT_TRUE(reply) << "response " << i;
        EXPECT_EQ(reply->body, "alpha");
    }
    // Parked in between, the connection serves the next one as well.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.send(request));
    auto later = client.receive();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->body, "alpha");
    EXPECT_EQ(alpha.requests().size(), 4u);
}

TEST_F(TlsListenerTest, AReloadServesNewConnectionsTheNewCertificateAndKeepsOpenOnes) {
    auto copyAs = [&](const std::pair<std::string, std::string>& files) {
        std::filesystem::copy_file(files.first, dir.path() / "cert.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(files.second, dir.path() / "key.pem",
                                   std::filesystem::copy_options::overwrite_existing);
    };
    copyAs(pki.issue("site-one", "IP:127.0.0.1", "ca", 2));
    // Paths relative to the working directory.
    ASSERT_TRUE(startWith(tlsJson("cert.pem", "key.pem"))) << junction->log();
    TlsClient kept(port, pki.caFile());
    ASSERT_TRUE(kept.connected());
    EXPECT_EQ(kept.peerName(), "site-one");
    const std::string request = "GET /k HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(kept.send(request));
    ASSERT_TRUE(kept.receive());

    // SIGHUP, with the files replaced under their names.
    auto two = pki.issue("site-two", "IP:127.0.0.1", "ca", 3);
    copyAs(two);
    junction->signal(SIGHUP);
    ASSERT_TRUE(junction->waitForLog(fmt::format("[reload] {}: default=1 backends", address()))) << junction->log();
    EXPECT_EQ(servedName(), "site-two");
    EXPECT_EQ(expirySample(), std::to_string(notAfterOf(two.first)));

    // An upload that names other files.
    auto three = pki.issue("site-three", "IP:127.0.0.1", "ca", 4);
    EXPECT_EQ(upload(configWith(port, backendMember(alpha.url()), tlsJson(three.first, three.second))).output,
              "{\"ok\":true}\n200");
    EXPECT_EQ(servedName(), "site-three");
    EXPECT_EQ(expirySample(), std::to_string(notAfterOf(three.first)));

    // The connection opened first goes on as it began.
    ASSERT_TRUE(kept.send(request));
    auto reply = kept.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "alpha");
    EXPECT_EQ(kept.peerName(), "site-one");
}

// Certificate files that cannot serve: each fails start-up with a fatal log,
// and is refused by an upload and by SIGHUP, which leave the listener as it was.
struct Refusal {
    std::string name;
    std::string cert, key;
    std::string reason;  // after "listener <address>: "
};

class TlsRefusalTest : public TlsListenerTest {
protected:
    std::vector<Refusal> refusals() {
        auto expired = pki.issueExpired("expired", "IP:127.0.0.1");
        auto other = pki.issue("other", "IP:127.0.0.1");
        auto missing = (dir.path() / "missing.pem").string();
        auto folder = dir.path().string();
        return {
            {"missing", missing, site.second, fmt::format("tls: open {}: No such file or directory", missing)},
            {"unreadable", site.first, folder, fmt::format("tls: read {}: Is a directory", folder)},
            {"expired", expired.first, expired.second,
             fmt::format("tls: {}: certificate expired on 2020-01-02 00:00:00 UTC", expired.first)},
            {"key of another certificate", site.first, other.second,
             fmt::format("tls: {} does not match the certificate in {}", other.second, site.first)},
            {"key not given", site.first, "", "tls needs both cert_file and key_file"},
        };
    }
};

TEST_F(TlsRefusalTest, AtStartUp) {
    for (const auto& r : refusals()) {
        dir.write("config.json", configWith(port, backendMember(alpha.url()), tlsJson(r.cert, r.key)));
        JunctionProcess refused(dir);
        EXPECT_EQ(refused.waitExit(10s), 1) << r.name;
        EXPECT_THAT(refused.log(), HasSubstr(fmt::format("listener {}: {}\n", address(), r.reason))) << r.name;
    }
}

TEST_F(TlsRefusalTest, OnReloadLeavingTheListenerAsItWas) {
    const std::string good = configWith(port, backendMember(alpha.url()), tlsJson(site.first, site.second));
    ASSERT_TRUE(start(good)) << junction->log();
    for (const auto& r : refusals()) {
        const std::string bad = configWith(port, backendMember(alpha.url()), tlsJson(r.cert, r.key));
        auto message = fmt::format("reload failed: listener {}: {}", address(), r.reason);
        EXPECT_EQ(upload(bad).output, message + "\n\n500") << r.name;
        EXPECT_EQ(dir.read("config.json"), good) << r.name << ": the refused file is not stored";

        dir.write("config.json", bad);
        junction->signal(SIGHUP);
        EXPECT_TRUE(junction->waitForLog("[reload] " + message)) << r.name;
        dir.write("config.json", good);

        EXPECT_EQ(servedName(), "site") << r.name;
        EXPECT_EQ(curl("/x").output, "alpha\n200") << r.name;
    }
}

}  // namespace
}  // namespace junction::testing
