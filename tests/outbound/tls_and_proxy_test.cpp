// TLS to backends and the ways through upstream proxies, against fakes on
// 127.0.0.1 with certificates from a test authority made for the run.
#include <gmock/gmock.h>

#include "outbound/relays.hpp"
#include "outbound/transport.hpp"
#include "common/free_port.hpp"

namespace junction::outbound {
namespace {

using namespace ::testing;
using namespace fakes;

class TlsAndProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TestPki;
        localCertificate = pki->issue("local", "DNS:localhost,IP:127.0.0.1");
        otherNameCertificate = pki->issue("other", "DNS:other.test");
    }
    static void TearDownTestSuite() { delete pki; }

    // A transport whose trust store is the given authority's certificate.
    static std::shared_ptr<http::RoundTripper> transportTrusting(const std::string& caFile,
                                                                 config::ProxyConfig pc = {}) {
        ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
        auto transport = newTransport(pc);
        ::unsetenv("SSL_CERT_FILE");
        return *transport;
    }

    Result<Fetched> get(http::RoundTripper& transport, const std::string& url) {
        http::OutboundRequest r{.method = "GET", .url = *http::parseUrl(url)};
        r.host = r.url.host;
        return runToEnd(context, fetch(transport, r));
    }

    static inline TestPki* pki = nullptr;
    static inline std::pair<std::string, std::string> localCertificate, otherNameCertificate;
    boost::asio::io_context context;
    FakeServer backend{answerEvery(okResponse("secret page"))};
};

TEST_F(TlsAndProxyTest, HttpsBackendWithATrustedCertificate) {
    TlsFront front(localCertificate, backend.port());
    auto transport = transportTrusting(pki->caFile());
    for (std::string host : {"localhost", "127.0.0.1"}) {
        auto fetched = get(*transport, "https://" + host + ":" + std::to_string(front.port()) + "/");
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(fetched->body, "secret page");
    }
    // One connection per host name; the second request of each reuses it.
    ASSERT_TRUE(get(*transport, "https://localhost:" + std::to_string(front.port()) + "/"));
    EXPECT_EQ(front.accepted(), 2);
}

// A connection that is to switch protocols cannot be an HTTP/2 one.
TEST_F(TlsAndProxyTest, UpgradeRequestsOfferHttp1AloneByAlpn) {
    TlsFront front(localCertificate, backend.port());
    auto url = "https://127.0.0.1:" + std::to_string(front.port()) + "/";
    http::OutboundRequest upgrade{.method = "GET", .url = *http::parseUrl(url), .upgrade = "websocket"};
    upgrade.host = upgrade.url.host;
    upgrade.headers.add("Connection", "Upgrade");
    upgrade.headers.add("Upgrade", "websocket");
    ASSERT_TRUE(runToEnd(context, fetch(*transportTrusting(pki->caFile()), upgrade)));
    ASSERT_TRUE(get(*transportTrusting(pki->caFile()), url));  // any other request may have HTTP/2
    EXPECT_THAT(front.offeredProtocols(), ElementsAre("\x08http/1.1", "\x02h2\x08http/1.1"));
}

TEST_F(TlsAndProxyTest, CertificatesThatMustNotBeAccepted) {
    struct Case {
        std::string what;
        std::pair<std::string, std::string> certificate;
        std::string trusted;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"unknown authority", localCertificate, pki->caFile("stranger-ca"), "unable to get local issuer certificate"},
        {"another name", otherNameCertificate, pki->caFile(), "IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TlsFront front(c.certificate, backend.port());
        auto fetched = get(*transportTrusting(c.trusted), "https://127.0.0.1:" + std::to_string(front.port()) + "/");
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().message(), "tls: certificate of 127.0.0.1 not accepted: " + c.reason);
    }
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(TlsAndProxyTest, HttpTargetsGoToAnHttpProxyInAbsoluteFormWithCredentials) {
    FakeServer proxy(proxySession());
    auto transport = transportTrusting(pki->caFile(), {.HTTPProxy = "http://u:p%40ss@" + proxy.hostPort()});
    auto fetched = get(*transport, "http://backend.test:8080/p?q=1");
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->body, "proxied");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_THAT(proxy.requests()[0],
                StartsWith("GET http://backend.test:8080/p?q=1 HTTP/1.1\r\nHost: backend.test:8080\r\n"));
    EXPECT_THAT(proxy.requests()[0], HasSubstr("\r\nProxy-Authorization: Basic dTpwQHNz\r\n"));  // u:p@ss
}

TEST_F(TlsAndProxyTest, BypassedHostsAreReachedDirectly) {
    FakeServer proxy(proxySession());
    auto transport = transportTrusting(pki->caFile(), {.HTTPProxy = proxy.hostPort(), .NoProxy = "127.0.0.1"});
    auto fetched = get(*transport, backend.url());
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->body, "secret page");
    EXPECT_EQ(proxy.accepted(), 0);
}

TEST_F(TlsAndProxyTest, HttpsTargetsGoThroughAConnectTunnel) {
    TlsFront front(localCertificate, backend.port());
    FakeServer proxy(proxySession());
    TlsFront secureProxy(localCertificate, proxy.port());
    struct Case {
        std::string what;
        std::string proxyUrl;
    };
    for (const auto& c :
         {Case{"http proxy", "http://u:p%40ss@" + proxy.hostPort()},
          Case{"https proxy (TLS inside TLS)", "https://u:p%40ss@localhost:" + std::to_string(secureProxy.port())}}) {
        SCOPED_TRACE(c.what);
        auto transport = transportTrusting(pki->caFile(), {.HTTPSProxy = c.proxyUrl});
        auto target = "localhost:" + std::to_string(front.port());
        auto fetched = get(*transport, "https://" + target + "/");
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(fetched->body, "secret page");
        auto requests = proxy.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_THAT(requests.back(), StartsWith("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n"));
        EXPECT_THAT(requests.back(), HasSubstr("\r\nProxy-Authorization: Basic dTpwQHNz\r\n"));
    }
    EXPECT_EQ(backend.requests().size(), 2u);
}

TEST_F(TlsAndProxyTest, HttpTargetsThroughAnHttpsProxy) {
    FakeServer proxy(proxySession());
    TlsFront secureProxy(localCertificate, proxy.port());
    auto transport =
        transportTrusting(pki->caFile(), {.HTTPProxy = "https://localhost:" + std::to_string(secureProxy.port())});
    auto fetched = get(*transport, "http://backend.test/x");
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->body, "proxied");
    EXPECT_THAT(proxy.requests().at(0), StartsWith("GET http://backend.test/x HTTP/1.1\r\n"));
}

TEST_F(TlsAndProxyTest, Socks5ProxyWithUserAndPassword) {
    std::mutex mutex;
    std::vector<SocksRequest> seen;
    FakeServer socks(socksSession(mutex, seen));
    TlsFront front(localCertificate, backend.port());
    struct Case {
        std::string what;
        std::string proxyUrl;
        std::string targetUrl;
        std::string methods, credentials, target;
    };
    const std::vector<Case> cases{
        {"names go to the proxy unresolved", "socks5://u:p%40ss@" + socks.hostPort(),
         "http://localhost:" + std::to_string(backend.port()) + "/", std::string("\x00\x02", 2), "u:p@ss",
         "localhost:" + std::to_string(backend.port())},
        {"https through the proxy, no credentials", "socks5://" + socks.hostPort(),
         "https://127.0.0.1:" + std::to_string(front.port()) + "/", std::string("\x00", 1), "",
         "127.0.0.1:" + std::to_string(front.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto transport = transportTrusting(pki->caFile(), {.HTTPSProxy = c.proxyUrl});
        auto fetched = get(*transport, c.targetUrl);
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(fetched->body, "secret page");
        std::lock_guard lock(mutex);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().methods, c.methods);
        EXPECT_EQ(seen.back().credentials, c.credentials);
        EXPECT_EQ(seen.back().target, c.target);
    }
}

// A proxy refusing its credentials never reached the backend, whichever
// way the request went through it: a failure naming the status, never the
// proxy's own page as if the backend had answered.
TEST_F(TlsAndProxyTest, ProxyAuthenticationRequiredIsAFailureForEveryTarget) {
    const std::string page = "<html>proxy.internal: access denied</html>";
    FakeServer proxy(
        answerEvery("HTTP/1.1 407 Proxy Authentication Required\r\n"
                    "Proxy-Authenticate: Basic realm=\"proxy.internal\"\r\nContent-Length: " +
                    std::to_string(page.size()) + "\r\n\r\n" + page));
    TlsFront secureProxy(localCertificate, proxy.port());
    const std::string secureProxyHost = "localhost:" + std::to_string(secureProxy.port());
    struct Case {
        std::string proxyUrl, target, error;
    };
    for (const auto& c : {
             Case{"http://u:wrong@" + proxy.hostPort(), "http://backend.test/",
                  "proxy " + proxy.hostPort() + ": answered with status 407"},
             Case{"https://u:wrong@" + secureProxyHost, "http://backend.test/",
                  "proxy " + secureProxyHost + ": answered with status 407"},
             Case{"http://u:wrong@" + proxy.hostPort(), "https://backend.test/",
                  "proxy " + proxy.hostPort() + ": CONNECT backend.test:443 answered with status 407"},
         }) {
        SCOPED_TRACE(c.proxyUrl + " to " + c.target);
        auto transport = transportTrusting(pki->caFile(), {.HTTPSProxy = c.proxyUrl, .HTTPProxy = c.proxyUrl});
        auto fetched = get(*transport, c.target);
        ASSERT_FALSE(fetched) << fetched->body;
        EXPECT_EQ(fetched.error().message(), c.error);
    }
    EXPECT_EQ(proxy.requests().size(), 3u);
}

TEST_F(TlsAndProxyTest, ProxyFailuresNameTheProxyButNotItsPassword) {
    std::mutex mutex;
    std::vector<SocksRequest> seen;
    FakeServer socks(socksSession(mutex, seen));
    const int refusedPort = junction::testing::freePort();
    struct Case {
        std::string proxyUrl;
        std::string error;
    };
    for (const auto& c : {Case{"http://u:secret@127.0.0.1:" + std::to_string(refusedPort),
                               "proxy 127.0.0.1:" + std::to_string(refusedPort) + ": dial tcp 127.0.0.1:" +
                                   std::to_string(refusedPort) + ": connect: connection refused"},
                          Case{"socks5://u:secret@" + socks.hostPort(),
                               "proxy " + socks.hostPort() + ": username/password authentication failed"},
                          Case{"ftp://u:secret@" + socks.hostPort(),
                               "proxy " + socks.hostPort() + ": unsupported proxy scheme \"ftp\""}}) {
        SCOPED_TRACE(c.proxyUrl);
        auto transport = transportTrusting(pki->caFile(), {.HTTPProxy = c.proxyUrl});
        auto fetched = get(*transport, "http://backend.test/");
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().message(), c.error);
    }
}

}  // namespace
}  // namespace junction::outbound
