// The outbound copy of a request and the relay of the answer: what a backend
// receives for a request, and what the client receives of the backend's answer.
#include <list>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/fakes.hpp"
#include "forward/relay.hpp"

namespace junction::forward {
namespace {

using namespace junction::http;

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

struct IncomingRequest {
    std::string method = "GET";
    std::string path = "/";
    std::string rawPath;
    std::string rawQuery;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remoteAddr = "127.0.0.1:40000";
    std::string body;
};

http::Request makeRequest(const IncomingRequest& in) {
    http::Request r;
    r.method = in.method;
    r.path = in.path;
    r.rawPath = in.rawPath;
    r.rawQuery = in.rawQuery;
    for (const auto& [name, value] : in.headers) r.headers.add(name, value);
    r.remoteAddr = in.remoteAddr;
    r.body.assign(in.body);
    return r;
}

// A backend as forwarding sees it: where requests go and what is injected.
class Target {
public:
    explicit Target(std::string_view url, std::vector<std::pair<std::string, std::string>> injected = {})
        : url_(*parseUrl(url)) {
        for (const auto& [name, value] : injected) injected_.set(name, value);
    }

    // What the backend receives for `r`; none when it is never sent.
    std::optional<OutboundRequest> copy(http::Request& r) const { return outboundCopy(r, url_, injected_); }
    std::optional<OutboundRequest> copy(http::Request&& r) const { return copy(r); }
    // The same for a request the target keeps, so that the body sent stays readable.
    OutboundRequest received(const IncomingRequest& in) {
        auto out = copy(kept_.emplace_back(makeRequest(in)));
        EXPECT_TRUE(out.has_value());
        return out ? std::move(*out) : OutboundRequest{};
    }

private:
    Url url_;
    HeaderMap injected_;
    std::list<http::Request> kept_;
};

// Relays `answer` to a recording client.
Relay relay(const fixtures::CannedAnswer& answer, fixtures::RecordingWriter& w) {
    fixtures::CannedResponse response(answer);
    http::Request r = makeRequest({});
    return fixtures::runCoroutine(relayResponse(w, response, r, "b.test:81"));
}

std::vector<std::string> headerLines(const http::HeaderMap& headers) {
    std::vector<std::string> out;
    for (const auto& f : headers) out.push_back(f.name + ": " + f.value);
    return out;
}

struct RewriteCase {
    const char* name;
    std::string backendUrl;
    IncomingRequest request;
    std::string path;     // decoded path the backend is sent
    std::string rawPath;  // escaped form when it differs from the default escaping
    std::string query;
};

class Rewrite : public testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrite, TargetPathAndQuery) {
    const auto& c = GetParam();
    Target target(c.backendUrl);
    auto sent = target.received(c.request);
    EXPECT_EQ(sent.url.scheme, "http");
    EXPECT_EQ(sent.url.host, "b.test:81");
    EXPECT_EQ(sent.url.path, c.path);
    EXPECT_EQ(sent.url.rawPath, c.rawPath);
    EXPECT_EQ(sent.url.rawQuery, c.query);
    EXPECT_EQ(sent.host, "b.test:81");
}

INSTANTIATE_TEST_SUITE_P(
    OutboundCopy, Rewrite,
    testing::Values(
        RewriteCase{"BasePathAndBothQueries",
                    "http://b.test:81/base?k=v",
                    {.path = "/x", .rawQuery = "y=1"},
                    "/base/x",
                    "",
                    "k=v&y=1"},
        RewriteCase{"BaseEndingInSlash", "http://b.test:81/api/", {.path = "/x"}, "/api/x", "", ""},
        RewriteCase{"NoBasePath", "http://b.test:81", {.path = "/x", .rawQuery = "y=1"}, "/x", "", "y=1"},
        RewriteCase{"EmptyBaseAndEmptyPath", "http://b.test:81", {.path = ""}, "/", "", ""},
        RewriteCase{"PathWithoutLeadingSlash", "http://b.test:81/api", {.path = "x"}, "/api/x", "", ""},
        RewriteCase{"OnlyBackendQuery", "http://b.test:81/?k=v", {.path = "/x"}, "/x", "", "k=v"},
        RewriteCase{"EscapedSlashKeptInRequestPath",
                    "http://b.test:81/api",
                    {.path = "/a/b", .rawPath = "/a%2Fb"},
                    "/api/a/b",
                    "/api/a%2Fb",
                    ""},
        RewriteCase{"EscapedSlashKeptInBasePath", "http://b.test:81/v%2F1/", {.path = "/x"}, "/v/1/x", "/v%2F1/x", ""},
        RewriteCase{"UserInformationNotUsed", "http://u:p@b.test:81", {.path = "/x"}, "/x", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The header rules as a backend sees them. `sent` lists every header the
// backend receives (besides Host, which the transport sends separately).
struct HeaderCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> injected;
    std::vector<std::pair<std::string, std::string>> incoming;
    std::vector<std::string> sent;
    std::string remoteAddr = "127.0.0.1:40000";
};

class HeaderRules : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderRules, WhatTheBackendReceives) {
    const auto& c = GetParam();
    Target target("http://b.test:81", c.injected);
    auto sent = target.received({.headers = c.incoming, .remoteAddr = c.remoteAddr});
    EXPECT_THAT(headerLines(sent.headers), testing::UnorderedElementsAreArray(c.sent));
    EXPECT_EQ(sent.host, "b.test:81");
}

INSTANTIATE_TEST_SUITE_P(
    OutboundCopy, HeaderRules,
    testing::Values(
        HeaderCase{"ClientHeadersPassAndHostIsTheBackends",
                   {},
                   {{"Host", "client.test"}, {"User-Agent", "curl/8"}, {"Accept", "a"}, {"Accept", "b"}},
                   {"User-Agent: curl/8", "Accept: a", "Accept: b", "X-Forwarded-For: 127.0.0.1"}},
        HeaderCase{"NoUserAgentStaysNone", {}, {{"Accept", "*/*"}}, {"Accept: */*", "X-Forwarded-For: 127.0.0.1"}},
        HeaderCase{"InjectedHeaderCanonicalAndOverridesClientsInAnyCase",
                   {{"x-api-key", " secret value "}, {"User-Agent", "junction-test"}},
                   {{"X-API-KEY", "mine"}, {"x-api-key", "mine too"}, {"User-Agent", "curl/8"}},
                   {"X-Api-Key:  secret value ", "User-Agent: junction-test", "X-Forwarded-For: 127.0.0.1"}},
        HeaderCase{"InjectedHostAndContentLengthHaveNoEffect",
                   {{"Host", "evil.test"}, {"Content-Length", "99"}},
                   {{"Content-Length", "0"}},
                   {"X-Forwarded-For: 127.0.0.1"}},
        HeaderCase{"HopByHopAndConnectionNamedHeadersRemoved",
                   {},
                   {{"Connection", "close, X-Private"},
                    {"X-Private", "1"},
                    {"Keep-Alive", "timeout=5"},
                    {"Proxy-Connection", "keep-alive"},
                    {"Proxy-Authorization", "Basic eA=="},
                    {"Proxy-Authenticate", "Basic"},
                    {"Trailer", "X-Sum"},
                    {"Transfer-Encoding", "chunked"},
                    {"Upgrade", "h2c"},
                    {"Te", "deflate"},
                    {"X-Kept", "yes"}},
                   {"X-Kept: yes", "X-Forwarded-For: 127.0.0.1"}},
        HeaderCase{"InjectedHopByHopHeadersNeverArrive",
                   {{"Keep-Alive", "1"},
                    {"Te", "trailers"},
                    {"Trailer", "X"},
                    {"Transfer-Encoding", "gzip"},
                    {"Proxy-Connection", "x"},
                    {"Proxy-Authenticate", "x"},
                    {"Proxy-Authorization", "x"}},
                   {},
                   {"X-Forwarded-For: 127.0.0.1"}},
        HeaderCase{"ClientTeTrailersIsKeptAsTeTrailers",
                   {},
                   {{"Te", "gzip"}, {"TE", "Trailers;q=1, deflate"}, {"Te", "trailers"}},
                   {"Te: trailers", "X-Forwarded-For: 127.0.0.1"}},
        HeaderCase{"UpgradeRequestKeepsConnectionAndUpgrade",
                   {},
                   {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}},
                   {"Connection: Upgrade", "Upgrade: websocket", "Sec-Websocket-Key: k", "X-Forwarded-For: 127.0.0.1"}},
        HeaderCase{"InjectedUpgradeTypeIsSent",
                   {{"Upgrade", "custom/1"}},
                   {{"Connection", "upgrade"}, {"Upgrade", "websocket"}},
                   {"Connection: Upgrade", "Upgrade: custom/1", "X-Forwarded-For: 127.0.0.1"}},
        HeaderCase{"ForwardedForAppendsClientToEarlierHops",
                   {},
                   {{"X-Forwarded-For", "10.1.1.1"}, {"X-Forwarded-For", "10.2.2.2, 10.3.3.3"}},
                   {"X-Forwarded-For: 10.1.1.1, 10.2.2.2, 10.3.3.3, 127.0.0.1"}},
        HeaderCase{"InjectedForwardedForReplacesClientsAndGetsClientAppended",
                   {{"X-Forwarded-For", "192.0.2.7"}},
                   {{"X-Forwarded-For", "10.1.1.1"}},
                   {"X-Forwarded-For: 192.0.2.7, 127.0.0.1"}},
        HeaderCase{"ForwardedForOfIpv6Client", {}, {}, {"X-Forwarded-For: ::1"}, "[::1]:5000"},
        HeaderCase{"NoForwardedForWithoutClientPort", {}, {}, {}, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every failover attempt starts from the same request.
TEST(OutboundCopy, IncomingRequestIsLeftUntouched) {
    Target target("http://b.test:81/base?k=v", {{"X-Api-Key", "k"}});
    http::Request r =
        makeRequest({.path = "/x", .rawQuery = "y=1", .headers = {{"Connection", "close"}, {"Host", "client.test"}}});
    auto first = target.copy(r), second = target.copy(r);
    EXPECT_EQ(r.path, "/x");
    EXPECT_EQ(r.rawQuery, "y=1");
    EXPECT_THAT(headerLines(r.headers), ElementsAre("Connection: close", "Host: client.test"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->url.path, "/base/x");
    EXPECT_EQ(second->url.rawQuery, "k=v&y=1");
    EXPECT_EQ(headerLines(first->headers), headerLines(second->headers));
}

TEST(OutboundCopy, BodyIsSentWithTheRequestButNotTheExpectation) {
    Target target("http://b.test:81");
    auto sent = target.received(
        {.method = "POST", .headers = {{"Content-Length", "5"}, {"Expect", "100-continue"}}, .body = "hello"});
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, "hello");
    EXPECT_EQ(sent.bodyStream, nullptr) << "a small body is sent from memory";
    EXPECT_FALSE(sent.headers.has("Expect")) << "the client had its 100 Continue from the server";
}

TEST(OutboundCopy, UnprintableUpgradeTypeIsNeverSent) {
    Target target("http://b.test:81");
    EXPECT_FALSE(target.copy(makeRequest({.headers = {{"Connection", "Upgrade"}, {"Upgrade", "web\x01socket"}}})));
    EXPECT_TRUE(target.copy(makeRequest({.headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}})));
}

http::HeaderMap headers(std::vector<std::pair<std::string, std::string>> fields) {
    http::HeaderMap map;
    for (const auto& [name, value] : fields) map.add(name, value);
    return map;
}

TEST(RelayResponse, RelayedWithoutHopByHopHeadersAndTrailersAfterBody) {
    fixtures::CannedAnswer answer{
        .status = 201,
        .headers = headers({{"Connection", "X-Conn-Only"},
                            {"X-Conn-Only", "1"},
                            {"Keep-Alive", "timeout=5"},
                            {"Transfer-Encoding", "chunked"},
                            {"Trailer", "X-Sum"},
                            {"Set-Cookie", "a=1"},
                            {"Set-Cookie", "b=2"},
                            {"Content-Length", "5"}}),
        .contentLength = 5,
        .bodyPieces = {"hel", "lo"},
        .announcedTrailers = {"X-Sum", "X-Count"},
        .trailers = headers({{"X-Sum", "abc"}, {"X-Count", "2"}}),
    };
    fixtures::RecordingWriter w;
    EXPECT_EQ(relay(answer, w), Relay::relayed);
    EXPECT_THAT(w.events, ElementsAre("header 201 [Set-Cookie: a=1, Set-Cookie: b=2, Content-Length: 5, "
                                      "Trailer: X-Sum, X-Count]",
                                      "write hel", "write lo", "flush", "trailer X-Sum: abc", "trailer X-Count: 2"));
}

TEST(RelayResponse, InformationalResponsesPassedOnAsTheyCome) {
    fixtures::RecordingWriter w;
    auto r = makeRequest({});
    InformationalRelay informational(w, r);
    fixtures::runCoroutine(informational.informational(100, {}));
    HeaderMap hints;
    hints.add("Link", "</app.css>; rel=preload");
    fixtures::runCoroutine(informational.informational(103, hints));
    EXPECT_THAT(w.events, ElementsAre("header 100 []", "header 103 [Link: </app.css>; rel=preload]"));
    EXPECT_EQ(informational.firstCode(), 100);
    EXPECT_TRUE(w.header().empty()) << "an informational response's headers stay out of the final one";
}

TEST(RelayResponse, ClientThatExpectedContinueGetsNoSecondOne) {
    fixtures::RecordingWriter w;
    auto r = makeRequest({.method = "POST", .headers = {{"Expect", "100-continue"}}, .body = "x"});
    InformationalRelay informational(w, r);
    fixtures::runCoroutine(informational.informational(100, {}));
    fixtures::runCoroutine(informational.informational(103, {}));
    EXPECT_THAT(w.events, ElementsAre("header 103 []"));
    EXPECT_EQ(informational.firstCode(), 100) << "the backend's 100 is recorded though not passed on";
}

// An event stream may last for hours: its relay flushes every piece, and
// lets the header fields of both heads go once they are sent. A body of
// known length keeps them, for the next request to reuse their memory.
TEST(RelayResponse, EventStreamFlushedAfterEveryWrite) {
    fixtures::CannedAnswer answer{
        .headers = headers({{"Content-Type", "text/event-stream; charset=utf-8"}, {"Content-Length", "18"}}),
        .contentLength = 18,
        .bodyPieces = {"data: one\n\n", "data: 2\n\n"},
    };
    fixtures::RecordingWriter w;
    fixtures::CannedResponse response(answer);
    http::Request r = makeRequest({.headers = {{"Accept", "text/event-stream"}}});
    fixtures::runCoroutine(relayResponse(w, response, r, "b.test:81"));
    EXPECT_THAT(w.events, ElementsAre(testing::StartsWith("header 200"), "write data: one\n\n", "flush",
                                      "write data: 2\n\n", "flush"));
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(response.headers.empty());
}

TEST(RelayResponse, KnownLengthBodyIsNotFlushedPieceByPiece) {
    fixtures::CannedAnswer answer{
        .headers = headers({{"Content-Type", "text/plain"}}), .contentLength = 4, .bodyPieces = {"ab", "cd"}};
    fixtures::RecordingWriter w;
    fixtures::CannedResponse response(answer);
    http::Request r = makeRequest({.headers = {{"Accept", "text/plain"}}});
    fixtures::runCoroutine(relayResponse(w, response, r, "b.test:81"));
    EXPECT_THAT(w.events, ElementsAre(testing::StartsWith("header 200"), "write ab", "write cd"));
    EXPECT_EQ(r.headers.get("Accept"), "text/plain");
    EXPECT_EQ(w.header().get("Content-Type"), "text/plain") << "the answer's fields, moved into the writer's map";
}

TEST(FlushRule, EventStreamsAndUnknownLengthsFlushEveryWrite) {
    struct Case {
        std::string_view contentType;
        std::int64_t contentLength;
        bool flushes;
    } cases[] = {
        {"text/event-stream", 100, true},
        {"Text/Event-Stream ; charset=utf-8", 100, true},
        {"text/plain", -1, true},
        {"", -1, true},
        {"text/plain", 100, false},
        {"text/event-streams", 100, false},
        {"", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flushesEveryWrite(c.contentType, c.contentLength), c.flushes)
            << c.contentType << " " << c.contentLength;
}

TEST(RelayResponse, BackendBreakingOffMidBodyAbandonsTheRequest) {
    fixtures::CannedAnswer answer{
        .contentLength = 100, .bodyPieces = {"partial"}, .bodyError = "read: connection reset by peer"};
    fixtures::RecordingWriter w;
    fixtures::StderrCapture log;
    EXPECT_EQ(relay(answer, w), Relay::abandoned);
    EXPECT_THAT(w.events, ElementsAre(testing::StartsWith("header 200"), "write partial", "abort"));
    EXPECT_THAT(log.lines(),
                ElementsAre("[proxy] b.test:81: response body read failed: read: connection reset by peer"));
}

TEST(RelayResponse, ClientWriteFailureAbandonsTheRequest) {
    fixtures::CannedAnswer answer{.contentLength = 6, .bodyPieces = {"abc", "def"}};
    fixtures::RecordingWriter w;
    w.failWrites = true;
    fixtures::StderrCapture log;
    EXPECT_EQ(relay(answer, w), Relay::abandoned);
    EXPECT_THAT(w.events, ElementsAre(testing::StartsWith("header 200"), "abort"));
    EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace junction::forward
