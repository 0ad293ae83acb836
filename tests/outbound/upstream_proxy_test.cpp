// Upstream proxy selection: parsing, fallback, the bypass list, and the
// "[proxy]" line of a new transport.
#include <gmock/gmock.h>

#include "log/logger.hpp"
#include "outbound/upstream_proxy.hpp"
#include "outbound/transport.hpp"

namespace junction::outbound {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

config::ProxyConfig proxyConfig(std::string https, std::string http, std::string noProxy = "") {
    return {.HTTPSProxy = std::move(https), .HTTPProxy = std::move(http), .NoProxy = std::move(noProxy)};
}

UpstreamProxy built(const config::ProxyConfig& pc) {
    auto func = buildUpstreamProxy(pc);
    if (!func || !*func) throw std::runtime_error("no proxy function");
    return std::move(**func);
}

TEST(BuildUpstreamProxy, NothingWithoutAProxyValue) {
    for (const auto& pc : {proxyConfig("", ""), proxyConfig("", "", "example.com"), proxyConfig("   ", " \t ")}) {
        auto func = buildUpstreamProxy(pc);
        ASSERT_TRUE(func);
        EXPECT_FALSE(*func);
    }
}

TEST(BuildUpstreamProxy, OneValueServesBothSchemesAndValuesAreTrimmed) {
    struct Case {
        std::string https, http, expectHttps, expectHttp;
    };
    for (const auto& c :
         {Case{"", " http://p:3128 ", "http://p:3128", "http://p:3128"},
          Case{"https://s:443\t", "", "https://s:443", "https://s:443"},
          Case{"socks5://s:1080", "proxy.internal:3128", "socks5://s:1080", "http://proxy.internal:3128"}}) {
        auto func = built(proxyConfig(c.https, c.http));
        EXPECT_EQ(func.httpsURL().redacted(), c.expectHttps);
        EXPECT_EQ(func.httpURL().redacted(), c.expectHttp);
        EXPECT_EQ(func(*http::parseUrl("https://b/"))->redacted(), c.expectHttps);
        EXPECT_EQ(func(*http::parseUrl("http://b/"))->redacted(), c.expectHttp);
    }
}

TEST(Parse, InvalidValuesNameTheValueWithThePasswordMasked) {
    struct Case {
        std::string raw;
        std::string quoted;  // the value as the error shows it
    };
    for (const auto& c : {Case{"proxy.internal:port", "\"http://proxy.internal:port\""},
                          Case{"http://u:secret@p:x1", "\"http://u:xxxxx@p:x1\""},
                          Case{"u:secret@p:%zz", "\"http://u:xxxxx@p:%zz\""}, Case{"://p:80", "\"://p:80\""}}) {
        SCOPED_TRACE(c.raw);
        auto parsed = parse(c.raw);
        ASSERT_FALSE(parsed);
        EXPECT_THAT(parsed.error().message(), ::testing::StartsWith("invalid proxy url " + c.quoted + ": "));
        EXPECT_THAT(parsed.error().message(), Not(HasSubstr("secret")));
        ASSERT_NE(parsed.error().cause(), nullptr);
    }
}

TEST(BuildUpstreamProxy, HttpsValueIsCheckedFirst) {
    auto func = buildUpstreamProxy(proxyConfig("bad:https", "bad:http"));
    ASSERT_FALSE(func);
    EXPECT_THAT(func.error().message(), HasSubstr("\"http://bad:https\""));
}

TEST(ShouldBypass, EntriesAreTrimmedLowerCasedAndMatchedAsText) {
    auto func = built(proxyConfig("", "http://p:3128", " Example.COM , , .Internal"));
    EXPECT_THAT(func.bypass(), ::testing::ElementsAre("example.com", ".internal"));
    struct Case {
        std::string host;
        bool bypassed;
    };
    for (const auto& c : {Case{"example.com", true}, Case{"a.example.com:8080", true}, Case{"EXAMPLE.com", true},
                          Case{"badexample.com", false}, Case{"internal", true}, Case{"x.internal", true},
                          Case{"x.internal:9", true}, Case{"xinternal", false}, Case{"other.org", false}}) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(func.shouldBypass(c.host), c.bypassed);
    }
}

TEST(ShouldBypass, SpecialEntries) {
    struct Case {
        std::string noProxy;
        std::string host;
        bool bypassed;
    };
    for (const auto& c : {Case{"*", "anything.example:1", true}, Case{"*.example.com", "a.example.com", false},
                          Case{"example.com:8080", "example.com:8080", false}, Case{"10.0.0.0/8", "10.1.2.3", false},
                          Case{"[::1]", "[::1]:8080", true}, Case{"::1", "[::1]:8080", false},
                          Case{"ÉCOLE.fr", "école.fr", true}, Case{"\u00a0a.test\u3000", "a.test", true}}) {
        SCOPED_TRACE(c.noProxy + " / " + c.host);
        EXPECT_EQ(built(proxyConfig("", "http://p", c.noProxy)).shouldBypass(c.host), c.bypassed);
    }
}

TEST(UpstreamProxyChoice, BypassedHostsGoDirect) {
    auto func = built(proxyConfig("http://s", "http://p", "direct.test"));
    EXPECT_EQ(func(*http::parseUrl("http://direct.test:81/x")), nullptr);
    EXPECT_EQ(func(*http::parseUrl("https://direct.test/x")), nullptr);
    EXPECT_EQ(func(*http::parseUrl("https://other.test/x")), &func.httpsURL());
    EXPECT_EQ(func(*http::parseUrl("http://other.test/x")), &func.httpURL());
}

// Captures what the process logger writes to standard error.
class StderrCapture {
public:
    StderrCapture() {
        log::flush(std::chrono::seconds(5));  // what earlier tests logged is not this one's
        ::testing::internal::CaptureStderr();
    }
    std::string take() {
        log::flush(std::chrono::seconds(5));
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST(NewTransport, LogsTheConfiguredValuesWithPasswordsMasked) {
    StderrCapture capture;
    auto transport = newTransport(proxyConfig(" https://u:secret@s:8443", "", ".corp"));
    auto logged = capture.take();
    ASSERT_TRUE(transport);
    EXPECT_THAT(logged,
                HasSubstr("[proxy] outbound via https=\" https://u:xxxxx@s:8443\" http=\"\" no_proxy=\".corp\"\n"));
    EXPECT_THAT(logged, Not(HasSubstr("secret")));
}

TEST(NewTransport, QuietWithoutProxyAndFailsOnAnInvalidOne) {
    StderrCapture capture;
    EXPECT_TRUE(newTransport(proxyConfig("", "", "*")));
    EXPECT_EQ(capture.take(), "");
    auto invalid = newTransport(proxyConfig("", "p:bad"));
    ASSERT_FALSE(invalid);
    EXPECT_THAT(invalid.error().message(), ::testing::StartsWith("invalid proxy url \"http://p:bad\": "));
}

}  // namespace
}  // namespace junction::outbound
