// https backends through the running program: a trusted one is reached, an
// untrusted one or one that never completes the handshake is a transport
// failure that fails over to the next backend.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "outbound/relays.hpp"
#include "support.hpp"

namespace junction::testing {
namespace {

TEST(TlsFailoverTest, UntrustedCertificateFailsOverToTheNextBackend) {
    outbound::fakes::TestPki pki;
    FakeBackend plain("plain"), behindTls("behind-tls");
    outbound::fakes::TlsFront trusted(pki.issue("trusted", "IP:127.0.0.1"), behindTls.port());
    outbound::fakes::TlsFront stranger(pki.issue("stranger", "IP:127.0.0.1", "stranger-ca"), behindTls.port());

    TempDir dir;
    int port = freePort();
    dir.write("config.json",
              fmt::format(R"({{"cooldown_seconds":60,"listeners":[{{"listen":"127.0.0.1:{}",)"
                          R"("backends":[{{"url":"https://127.0.0.1:{}","weight":1}},{{"url":"{}","weight":1}}],)"
                          R"("routes":[{{"prefix":"/tls","backends":[{{"url":"https://127.0.0.1:{}"}}]}}]}}]}})",
                          port, stranger.port(), plain.url(), trusted.port()));
    JunctionProcess junction(dir, {}, {{"SSL_CERT_FILE", pki.caFile()}});
    ASSERT_TRUE(junction.waitForLog("admin UI:"));
    for (int i = 0; i < 300 && !get(port, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);

    auto failedOver = get(port, "/x");
    ASSERT_TRUE(failedOver);
    EXPECT_EQ(failedOver->body, "plain");
    auto strangerHost = fmt::format("127.0.0.1:{}", stranger.port());
    EXPECT_TRUE(junction.waitForLog(fmt::format("[circuit] backend {} unavailable", strangerHost)));
    auto log = junction.log();
    auto retry = log.find(fmt::format("-> {}: ", strangerHost));
    ASSERT_NE(retry, std::string::npos) << log;
    EXPECT_NE(log.find("\u2014 retrying next backend", retry), std::string::npos) << log;

    auto viaTls = get(port, "/tls/page");
    ASSERT_TRUE(viaTls);
    EXPECT_EQ(viaTls->body, "behind-tls");
    ASSERT_FALSE(behindTls.requests().empty());
    EXPECT_TRUE(behindTls.requests().back().head.starts_with("GET /page HTTP/1.1\r\n"));
}

// A port that accepts connections (the kernel completes them) and never
// says a word: a handshake with it never ends by itself.
class SilentPort {
public:
    SilentPort() : fd_(listenOnLoopback(0, &port_)) {}
    ~SilentPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int port_ = 0;
    int fd_;
};

// The handshake is bounded (10 s, for TLS as for a proxy's answer): then the
// backend counts as unreachable and the next one answers.
TEST(TlsFailoverTest, HandshakeThatNeverCompletesFailsOverAfterItsBound) {
    SilentPort silent;
    FakeBackend plain("plain");
    TempDir dir;
    int port = freePort();
    dir.write("config.json",
              fmt::format(R"({{"cooldown_seconds":60,"listeners":[{{"listen":"127.0.0.1:{}",)"
                          R"("backends":[{{"url":"https://127.0.0.1:{}","weight":1}},{{"url":"{}","weight":1}}]}}]}})",
                          port, silent.port(), plain.url()));
    JunctionProcess junction(dir);
    ASSERT_TRUE(junction.waitForLog("admin UI:"));
    for (int i = 0; i < 300 && !get(port, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);

    auto started = std::chrono::steady_clock::now();
    auto reply = get(port, "/x", "", 20s);
    ASSERT_TRUE(reply) << junction.log();
    EXPECT_EQ(reply->body, "plain");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
    EXPECT_TRUE(junction.waitForLog(fmt::format(
        "-> 127.0.0.1:{}: tls handshake with 127.0.0.1: timed out after 10s — retrying next backend", silent.port())))
        << junction.log();
}

}  // namespace
}  // namespace junction::testing
