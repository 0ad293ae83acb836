// The request head as written for the wire, and the checks before it.
#include <gmock/gmock.h>

#include "outbound/http1.hpp"

namespace junction::outbound {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

http::OutboundRequest requestTo(std::string method, std::string_view url, std::string_view body = {}) {
    http::OutboundRequest r;
    r.method = std::move(method);
    r.url = *http::parseUrl(url);
    r.host = r.url.host;
    r.body = body;
    return r;
}

std::string headOf(const http::OutboundRequest& r, const RequestForm& form = {}) {
    std::string out = "stale bytes from the previous request";
    writeRequestHead(out, r, form);
    return out;
}

TEST(RequestHead, OriginFormWithHostFirst) {
    auto r = requestTo("GET", "http://backend:8080/a%2Fb/c?x=1&y");
    r.host = "public.example";
    r.headers.add("X-Api-Key", "k");
    EXPECT_EQ(headOf(r), "GET /a%2Fb/c?x=1&y HTTP/1.1\r\nHost: public.example\r\nX-Api-Key: k\r\n\r\n");
}

TEST(RequestHead, ContentLengthFollowsTheBodyAndTheMethod) {
    struct Case {
        std::string method;
        std::string_view body;
        std::string expected;  // the Content-Length line, or empty for none
    };
    for (const auto& c : {Case{"GET", "", ""}, Case{"DELETE", "", ""}, Case{"OPTIONS", "", ""},
                          Case{"POST", "", "Content-Length: 0\r\n"}, Case{"PUT", "", "Content-Length: 0\r\n"},
                          Case{"PATCH", "", "Content-Length: 0\r\n"}, Case{"GET", "abc", "Content-Length: 3\r\n"},
                          Case{"POST", "hello", "Content-Length: 5\r\n"}}) {
        SCOPED_TRACE(c.method + " body=" + std::string(c.body));
        auto head = headOf(requestTo(c.method, "http://b/", c.body));
        if (c.expected.empty())
            EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
        else
            EXPECT_THAT(head, HasSubstr("\r\n" + c.expected));
    }
}

TEST(RequestHead, FramingFieldsOfTheCallerAreReplacedByTheTransportsOwn) {
    auto r = requestTo("POST", "http://b/", "12");
    r.headers.add("Content-Length", "999");
    r.headers.add("Transfer-Encoding", "chunked");
    r.headers.add("Host", "injected.example");
    r.headers.add("Trailer", "X-T");
    EXPECT_EQ(headOf(r), "POST / HTTP/1.1\r\nHost: b\r\nContent-Length: 2\r\n\r\n");
}

TEST(RequestHead, EmptyUserAgentIsNotSent) {
    auto r = requestTo("GET", "http://b/");
    r.headers.add("User-Agent", "");
    EXPECT_THAT(headOf(r), Not(HasSubstr("User-Agent")));
    r.headers.set("User-Agent", "curl/8");
    EXPECT_THAT(headOf(r), HasSubstr("\r\nUser-Agent: curl/8\r\n"));
}

TEST(RequestHead, ThroughAnHttpProxyTheTargetIsAbsoluteWithCredentials) {
    auto r = requestTo("GET", "http://backend:81/p?q");
    RequestForm form{.absoluteTarget = true, .proxyAuthorization = "Basic dTpw", .askGzip = true};
    EXPECT_EQ(headOf(r, form),
              "GET http://backend:81/p?q HTTP/1.1\r\nHost: backend:81\r\nProxy-Authorization: Basic dTpw\r\n"
              "Accept-Encoding: gzip\r\n\r\n");
}

TEST(RequestCheck, RefusesWhatWouldBreakTheHead) {
    struct Case {
        std::string what;
        std::string method;
        std::string host;
        std::string name;
        std::string value;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"plain", "GET", "b", "X-A", "v\twith tab", ""},
        {"space in name", "GET", "b", "X Bad", "v", "invalid header field name \"X Bad\""},
        {"line break in value", "GET", "b", "X-A", "a\r\nB: c", "invalid header field value for \"X-A\""},
        {"NUL in value", "GET", "b", "X-A", std::string("a\0b", 3), "invalid header field value for \"X-A\""},
        {"method with space", "GE T", "b", "X-A", "v", "invalid method \"GE T\""},
        {"host with line break", "GET", "b\r\nX: y", "X-A", "v", "invalid Host header \"b\\r\\nX: y\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = requestTo(c.method, "http://b/");
        r.host = c.host;
        r.headers.add(c.name, c.value);
        auto checked = checkRequest(r);
        if (c.error.empty())
            EXPECT_TRUE(checked);
        else
            EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
    }
}

}  // namespace
}  // namespace junction::outbound
