// A backend's forwarding channel: what the backend receives for a request,
// and what the client receives of the backend's answer.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "http/reverse_proxy.hpp"
#include "pool/lb_state.hpp"

namespace junction::pool {
namespace {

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
    r.body = in.body;
    r.bodyBuffered = true;
    r.contentLength = static_cast<std::int64_t>(in.body.size());
    return r;
}

// A one-backend pool over a fake transport; serves requests through the
// backend's channel.
class Channel {
public:
    explicit Channel(std::string url, std::map<std::string, std::string> injected = {})
        : transport_(std::make_shared<fixtures::FakeTransport>()),
          lb_(std::move(*buildLB({{.URL = std::move(url), .Headers = std::move(injected)}}, 1h, transport_))) {}

    fixtures::FakeTransport& transport() { return *transport_; }

    http::ServeOutcome serve(const http::Request& r, fixtures::RecordingWriter& w) {
        return fixtures::runCoroutine(lb_->backends[0]->Proxy->serve(w, r));
    }
    http::ServeOutcome serve(const IncomingRequest& in, fixtures::RecordingWriter& w) { return serve(makeRequest(in), w); }

    // What the backend receives for `in`.
    fixtures::SentRequest received(const IncomingRequest& in) {
        fixtures::RecordingWriter w;
        serve(in, w);
        EXPECT_EQ(transport_->sent.size(), 1u);
        return transport_->sent.empty() ? fixtures::SentRequest{} : transport_->sent.back();
    }

private:
    std::shared_ptr<fixtures::FakeTransport> transport_;
    std::unique_ptr<lbState> lb_;
};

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
    Channel channel(c.backendUrl);
    auto sent = channel.received(c.request);
    EXPECT_EQ(sent.url.scheme, "http");
    EXPECT_EQ(sent.url.host, "b.test:81");
    EXPECT_EQ(sent.url.path, c.path);
    EXPECT_EQ(sent.url.rawPath, c.rawPath);
    EXPECT_EQ(sent.url.rawQuery, c.query);
    EXPECT_EQ(sent.host, "b.test:81");
}

INSTANTIATE_TEST_SUITE_P(
    Channel, Rewrite,
    testing::Values(
        RewriteCase{"BasePathAndBothQueries", "b.test:81/base?k=v", {.path = "/x", .rawQuery = "y=1"}, "/base/x", "",
                    "k=v&y=1"},
        RewriteCase{"BaseEndingInSlash", "b.test:81/api/", {.path = "/x"}, "/api/x", "", ""},
        RewriteCase{"NoBasePath", "b.test:81", {.path = "/x", .rawQuery = "y=1"}, "/x", "", "y=1"},
        RewriteCase{"EmptyBaseAndEmptyPath", "b.test:81", {.path = ""}, "/", "", ""},
        RewriteCase{"PathWithoutLeadingSlash", "b.test:81/api", {.path = "x"}, "/api/x", "", ""},
        RewriteCase{"OnlyBackendQuery", "b.test:81/?k=v", {.path = "/x"}, "/x", "", "k=v"},
        RewriteCase{"EscapedSlashKeptInRequestPath", "b.test:81/api", {.path = "/a/b", .rawPath = "/a%2Fb"},
                    "/api/a/b", "/api/a%2Fb", ""},
        RewriteCase{"EscapedSlashKeptInBasePath", "http://b.test:81/v%2F1/", {.path = "/x"}, "/v/1/x", "/v%2F1/x",
                    ""},
        RewriteCase{"UserInformationNotUsed", "http://u:p@b.test:81", {.path = "/x"}, "/x", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The header rules as a backend sees them. `sent` lists every header the
// backend receives (besides Host, which the transport sends separately).
struct HeaderCase {
    const char* name;
    std::map<std::string, std::string> injected;
    std::vector<std::pair<std::string, std::string>> incoming;
    std::vector<std::string> sent;
    std::string remoteAddr = "127.0.0.1:40000";
};

class HeaderRules : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderRules, WhatTheBackendReceives) {
    const auto& c = GetParam();
    Channel channel("b.test:81", c.injected);
    auto sent = channel.received({.headers = c.incoming, .remoteAddr = c.remoteAddr});
    EXPECT_THAT(headerLines(sent.headers), testing::UnorderedElementsAreArray(c.sent));
    EXPECT_EQ(sent.host, "b.test:81");
}

INSTANTIATE_TEST_SUITE_P(
    Channel, HeaderRules,
    testing::Values(
        HeaderCase{"ClientHeadersPassAndHostIsTheBackends",
                   {},
                   {{"Host", "client.test"}, {"User-Agent", "curl/8"}, {"Accept", "a"}, {"Accept", "b"}},
                   {"User-Agent: curl/8", "Accept: a", "Accept: b", "X-Forwarded-For: 127.0.0.1"}},
        HeaderCase{"NoUserAgentStaysNone", {}, {{"Accept", "*/*"}}, {"Accept: */*", "X-Forwarded-For: 127.0.0.1"}},
        HeaderCase{"InjectedHeaderCanonicalAndOverridesClientsInAnyCase",
                   {{"  x-api-key ", " secret value "}, {"   ", "ignored"}, {"User-Agent", "junction-test"}},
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
TEST(Channel, IncomingRequestIsLeftUntouched) {
    Channel channel("b.test:81/base?k=v", {{"X-Api-Key", "k"}});
    http::Request r = makeRequest(
        {.path = "/x", .rawQuery = "y=1", .headers = {{"Connection", "close"}, {"Host", "client.test"}}});
    fixtures::RecordingWriter w;
    channel.serve(r, w);
    channel.serve(r, w);
    EXPECT_EQ(r.path, "/x");
    EXPECT_EQ(r.rawQuery, "y=1");
    EXPECT_THAT(headerLines(r.headers), ElementsAre("Connection: close", "Host: client.test"));
    const auto& sent = channel.transport().sent;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].url.path, "/base/x");
    EXPECT_EQ(sent[1].url.rawQuery, "k=v&y=1");
    EXPECT_EQ(headerLines(sent[0].headers), headerLines(sent[1].headers));
}

TEST(Channel, BodyIsSentWithTheRequest) {
    Channel channel("b.test:81");
    auto sent = channel.received({.method = "POST", .headers = {{"Content-Length", "5"}}, .body = "hello"});
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, "hello");
}

TEST(Channel, UnprintableUpgradeTypeIsAbandonedUnsent) {
    Channel channel("b.test:81");
    fixtures::RecordingWriter w;
    auto outcome = channel.serve({.headers = {{"Connection", "Upgrade"}, {"Upgrade", "web\x01socket"}}}, w);
    EXPECT_EQ(outcome, http::ServeOutcome::finished);
    EXPECT_THAT(channel.transport().sent, IsEmpty());
    EXPECT_THAT(w.events, IsEmpty());
}

http::HeaderMap headers(std::vector<std::pair<std::string, std::string>> fields) {
    http::HeaderMap map;
    for (const auto& [name, value] : fields) map.add(name, value);
    return map;
}

TEST(Channel, ResponseRelayedWithoutHopByHopHeadersAndTrailersAfterBody) {
    Channel channel("b.test:81");
    channel.transport().answers["b.test:81"] = {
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
    EXPECT_EQ(channel.serve(IncomingRequest{}, w), http::ServeOutcome::finished);
    EXPECT_THAT(w.events, ElementsAre("header 201 [Set-Cookie: a=1, Set-Cookie: b=2, Content-Length: 5, "
                                      "Trailer: X-Sum, X-Count]",
                                      "write hel", "write lo", "flush", "trailer X-Sum: abc", "trailer X-Count: 2"));
}

TEST(Channel, InformationalResponsesPassedOnBeforeFinal) {
    Channel channel("b.test:81");
    channel.transport().answers["b.test:81"] = {
        .informational = {{100, {}}, {103, headers({{"Link", "</app.css>; rel=preload"}})}},
        .status = 200,
        .contentLength = 0,
    };
    fixtures::RecordingWriter w;
    channel.serve({.headers = {{"Expect", "100-continue"}}}, w);
    EXPECT_THAT(w.events, ElementsAre("header 100 []", "header 103 [Link: </app.css>; rel=preload]", "header 200 []"));
    EXPECT_EQ(channel.transport().sent[0].headers.get("Expect"), "100-continue");
}

TEST(Channel, ProtocolSwitchIsGivenUpWritingNothing) {
    Channel channel("b.test:81");
    channel.transport().answers["b.test:81"] = {
        .status = 101, .headers = headers({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}})};
    fixtures::RecordingWriter w;
    std::optional<Error> slot;
    http::Request r = makeRequest({.headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}});
    r.errorSlot = &slot;
    EXPECT_EQ(channel.serve(r, w), http::ServeOutcome::finished);
    EXPECT_THAT(w.events, IsEmpty());
    EXPECT_FALSE(slot.has_value());
}

TEST(Channel, EventStreamFlushedAfterEveryWrite) {
    Channel channel("b.test:81");
    channel.transport().answers["b.test:81"] = {
        .headers = headers({{"Content-Type", "text/event-stream; charset=utf-8"}, {"Content-Length", "18"}}),
        .contentLength = 18,
        .bodyPieces = {"data: one\n\n", "data: 2\n\n"},
    };
    fixtures::RecordingWriter w;
    channel.serve(IncomingRequest{}, w);
    EXPECT_THAT(w.events, ElementsAre(testing::StartsWith("header 200"), "write data: one\n\n", "flush",
                                      "write data: 2\n\n", "flush"));
}

TEST(Channel, KnownLengthBodyIsNotFlushedPieceByPiece) {
    Channel channel("b.test:81");
    channel.transport().answers["b.test:81"] = {
        .headers = headers({{"Content-Type", "text/plain"}}), .contentLength = 4, .bodyPieces = {"ab", "cd"}};
    fixtures::RecordingWriter w;
    channel.serve(IncomingRequest{}, w);
    EXPECT_THAT(w.events, ElementsAre(testing::StartsWith("header 200"), "write ab", "write cd"));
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
        EXPECT_EQ(http::flushesEveryWrite(c.contentType, c.contentLength), c.flushes)
            << c.contentType << " " << c.contentLength;
}

TEST(Channel, BackendBreakingOffMidBodyAbandonsTheRequest) {
    Channel channel("b.test:81");
    channel.transport().answers["b.test:81"] = {
        .contentLength = 100, .bodyPieces = {"partial"}, .bodyError = "read: connection reset by peer"};
    fixtures::RecordingWriter w;
    fixtures::StderrCapture log;
    EXPECT_EQ(channel.serve(IncomingRequest{}, w), http::ServeOutcome::abandoned);
    EXPECT_THAT(w.events, ElementsAre(testing::StartsWith("header 200"), "write partial", "abort"));
    EXPECT_THAT(log.lines(),
                ElementsAre("[proxy] b.test:81: response body read failed: read: connection reset by peer"));
}

TEST(Channel, ClientWriteFailureAbandonsTheRequest) {
    Channel channel("b.test:81");
    channel.transport().answers["b.test:81"] = {.contentLength = 6, .bodyPieces = {"abc", "def"}};
    fixtures::RecordingWriter w;
    w.failWrites = true;
    fixtures::StderrCapture log;
    EXPECT_EQ(channel.serve(IncomingRequest{}, w), http::ServeOutcome::abandoned);
    EXPECT_THAT(w.events, ElementsAre(testing::StartsWith("header 200"), "abort"));
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(Channel, TransportFailureIsCapturedIntoTheErrorSlotWritingNothing) {
    Channel channel("b.test:81");  // no answer: the connection is refused
    std::optional<Error> slot;
    http::Request r = makeRequest({});
    r.errorSlot = &slot;
    fixtures::RecordingWriter w;
    EXPECT_EQ(channel.serve(r, w), http::ServeOutcome::finished);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->message(), "dial tcp b.test:81: connection refused");
    EXPECT_THAT(w.events, IsEmpty());
}

}  // namespace
}  // namespace junction::pool
