#include "routing/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "http/round_tripper.hpp"
#include "routing/snapshot.hpp"

namespace junction::routing {
namespace {

using namespace fixtures;

// Backends that name the route owning them, so a forwarded request shows
// which pool dispatch chose.
const std::string pathBackend = "http://127.0.0.1:9001";
const std::string cookieBackend = "http://127.0.0.1:9002";
const std::string bodyBackend = "http://127.0.0.1:9003";
const std::string defaultBackend = "http://127.0.0.1:9004";

// A listener on :8080 with one route of every kind and a default pool.
config::ListenerConfig everyKind() {
    // One request can match every route here at once, by path /api, cookie tier=gold and a gold
    // body, which is what makes the precedence visible.
    return {.Listen = ":8080",
            .Backends = *backends({defaultBackend}),
            .Routes = {pathRouteConfig("/api", pathBackend)},
            .CookieRoutes = {cookieRouteConfig("tier", "gold", cookieBackend)},
            .BodyRoutes = {bodyRouteConfig("user.tier", "gold", bodyBackend)}};
}

struct Dispatched {
    std::shared_ptr<const listenerState> table;  // what the choice points into
    std::expected<Choice, Refusal> choice;
    http::Request request;  // as dispatch left it
};

// Compiles a new table on each call, so pools from two calls are never the same objects. The body
// source stays with the caller, who can read its counter afterwards.
Dispatched dispatch(const config::ListenerConfig& lc, const RequestFields& fields, http::BodySource* body = nullptr) {
    auto table = compile(lc);
    auto request = makeRequest(fields, body);
    // choose works on the table and the request in place, so it has to run to its end before both
    // are moved out below.
    auto choice = runToEnd(choose(*table, request));
    // Moving the shared_ptr leaves the table at its address, so the choice still points to live
    // data.
    return {std::move(table), std::move(choice), std::move(request)};
}

// "refused" cannot be mistaken for a route, since labels begin with the listen address.
std::string labelOf(const Dispatched& d) { return d.choice ? std::string(d.choice->label) : "refused"; }

// The first row matches all kinds, and the cookie wins without the body being read. Without the
// cookie the body route wins and the path stays whole. With silver the body has been read in vain
// and the prefix route takes over, cutting /api/x to /x; of the three kinds, it alone changes the
// path.
TEST(DispatchTest, CookieThenBodyThenPrefixThenDefault) {
    const std::string goldBody = R"({"user":{"tier":"gold"}})";
    const auto goldCookie = std::pair<std::string, std::string>{"Cookie", "tier=gold"};
    struct Case {
        RequestFields fields;
        std::string body, label, forwardedPath;
        bool bodyRead;
    };
    for (const auto& c : std::vector<Case>{
             {{"/api/x", "", {goldCookie}}, goldBody, ":8080 (cookie:tier=gold)", "/api/x", false},
             {{"/api/x"}, goldBody, ":8080 (body:user.tier=gold)", "/api/x", true},
             {{"/api/x"}, R"({"user":{"tier":"silver"}})", ":8080/api", "/x", true},
             {{"/other"}, R"({"user":{"tier":"silver"}})", ":8080", "/other", true},
         }) {
        FakeBody body(c.body);
        auto d = dispatch(everyKind(), c.fields, &body);
        ASSERT_TRUE(d.choice) << c.label;
        EXPECT_EQ(d.choice->label, c.label);
        EXPECT_EQ(d.request.path, c.forwardedPath) << c.label;
        EXPECT_EQ(body.reads, c.bodyRead ? 1 : 0) << c.label;
        // Matching uses up the client's stream, so the bytes must now be held by the request or
        // there would be nothing left to forward.
        if (c.bodyRead) {
            EXPECT_EQ(d.request.body.inMemory(), c.body) << "the body forwarded is the body received";
        }
    }
}

// Labels alone would not show that the right pool comes with them. One table serves all rows
// because the expected pointers lead into it, and another compile would build different pools.
TEST(DispatchTest, ChoosesThePoolOfTheMatchedRoute) {
    auto table = compile(everyKind());
    struct Case {
        RequestFields fields;
        const pool::lbState* pool;
    };
    for (const auto& c : std::vector<Case>{
             {{"/", "", {{"Cookie", "tier=gold"}}}, table->cookieRoutes[0].state.get()},
             {{"/api"}, table->routes[0].state.get()},
             {{"/"}, table->defaultLB.get()},
         }) {
        auto r = makeRequest(c.fields, nullptr);
        auto choice = runToEnd(choose(*table, r));
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->pool, c.pool) << c.fields.path;
    }
}

// The first well-formed cookie of the name decides even when its value is wrong, so "tier=silver;
// tier=gold" does not match. Separate Cookie lines are searched in order like one long list.
// Quotes around a value are removed and spaces around the pair are dropped, but a space before the
// equals sign spoils the name. Names are compared whole and with their case.
TEST(DispatchTest, CookieRouteTakesOnlyTheFirstWellFormedCookieOfItsName) {
    struct Case {
        std::vector<std::string> cookieLines;
        bool matches;
    };
    for (const auto& c : std::vector<Case>{
             {{"tier=gold"}, true},
             {{"a=1; tier=gold; b=2"}, true},
             {{"  tier=gold  ;"}, true},
             {{"tier=\"gold\""}, true},
             {{"tier=Gold"}, false},
             {{"tier=gold "}, true},  // trimmed with the pair
             {{"tier=silver; tier=gold"}, false},
             {{"tier=silver", "tier=gold"}, false},
             {{"x=1", "tier=gold"}, true},
             {{"tier=go\"ld; tier=gold"}, true},  // the malformed pair is skipped
             {{"tier =gold"}, false},
             {{"Tier=gold"}, false},
             {{"mytier=gold; tier2=gold"}, false},
             {{}, false},
         }) {
        RequestFields fields{"/"};
        // Each string becomes a header line of its own, and an empty list leaves the request
        // without a Cookie header.
        for (const auto& line : c.cookieLines) fields.headers.emplace_back("Cookie", line);
        auto d = dispatch(everyKind(), fields);
        EXPECT_EQ(labelOf(d) == ":8080 (cookie:tier=gold)", c.matches)
            << testing::PrintToString(c.cookieLines) << " went to " << labelOf(d);
    }
}

// The empty value accepts whatever the cookie holds, even nothing, but the cookie has to be there:
// other=gold falls through to the default pool. The route for gold stands before the catch-all and
// keeps its own requests.
TEST(DispatchTest, CookieRouteWithEmptyValueTakesAnyValue) {
    config::ListenerConfig lc{.Listen = ":8080",
                              .Backends = *backends({defaultBackend}),
                              .CookieRoutes = {cookieRouteConfig("tier", "gold"), cookieRouteConfig(" tier ", "")}};
    struct Case {
        std::string cookie, label;
    };
    for (const auto& c : std::vector<Case>{
             {"tier=gold", ":8080 (cookie:tier=gold)"},
             {"tier=silver", ":8080 (cookie:tier=)"},
             {"tier=", ":8080 (cookie:tier=)"},
             {"other=gold", ":8080"},
         }) {
        EXPECT_EQ(labelOf(dispatch(lc, {"/", "", {{"Cookie", c.cookie}}})), c.label) << c.cookie;
    }
}

// Quotes protect the inner spaces, so the cookie's value is " gold " with both of them and equals
// the configured one. Trimming either side would make the two requests go the same way.
TEST(DispatchTest, CookieValueWithSpacesMatchesOnlyTheSameSpaces) {
    config::ListenerConfig lc{.Listen = ":8080",
                              .Backends = *backends({defaultBackend}),
                              .CookieRoutes = {cookieRouteConfig("tier", " gold ")}};
    EXPECT_EQ(labelOf(dispatch(lc, {"/", "", {{"Cookie", "tier=\" gold \""}}})), ":8080 (cookie:tier= gold )");
    EXPECT_EQ(labelOf(dispatch(lc, {"/", "", {{"Cookie", "tier=gold"}}})), ":8080");
}

// A missing or empty type counts as JSON. Otherwise parameters, case and outer spaces are ignored,
// and the type must be application/json or end in +json. The rows with jsonp and json-seq rule out
// a mere comparison of the beginning.
TEST(BodyLikelyJSONTest, ByContentType) {
    struct Case {
        std::optional<std::string> contentType;
        bool json;
    };
    for (const auto& [contentType, json] : std::vector<Case>{
             {std::nullopt, true},
             {"", true},
             {"application/json", true},
             {"Application/JSON", true},
             {"application/json; charset=utf-8", true},
             {" application/json ;", true},
             {"application/vnd.api+json", true},
             {"application/problem+JSON", true},
             {"text/plain", false},
             {"application/jsonp", false},
             {"application/x-www-form-urlencoded", false},
             {"application/json-seq", false},
         }) {
        RequestFields fields;
        // No value leaves the header out, which is a different case from a header with empty text.
        if (contentType) fields.headers.emplace_back("Content-Type", *contentType);
        EXPECT_EQ(bodyLikelyJSON(makeRequest(fields, nullptr)), json) << contentType.value_or("(none)");
    }
}

// The gold body would match the body route if it were looked at, so landing on the default pool
// shows that text/plain skipped it. received() stays false, meaning that the body is still with
// its source and not buffered.
TEST(DispatchTest, BodyIsReadOnlyForJsonLikeRequestsOnListenersWithBodyRoutes) {
    const std::string gold = R"({"user":{"tier":"gold"}})";
    auto withoutBodyRoutes = everyKind();
    withoutBodyRoutes.BodyRoutes.clear();

    FakeBody plain(gold);
    auto d = dispatch(everyKind(), {"/", "", {{"Content-Type", "text/plain"}}}, &plain);
    EXPECT_EQ(labelOf(d), ":8080");
    EXPECT_EQ(plain.reads, 0);
    EXPECT_FALSE(d.request.body.received());

    FakeBody json(gold);
    d = dispatch(withoutBodyRoutes, {"/"}, &json);
    EXPECT_EQ(labelOf(d), ":8080");
    EXPECT_EQ(json.reads, 0);
}

// An empty body counts as received, which sets it apart from one that was never read. It decodes
// to nothing, so the prefix route gets its turn.
TEST(DispatchTest, RequestWithoutContentContinuesWithAnEmptyBufferedBody) {
    FakeBody none("");
    auto d = dispatch(everyKind(), {"/api/x"}, &none);
    EXPECT_EQ(labelOf(d), ":8080/api");
    EXPECT_TRUE(d.request.body.received());
    EXPECT_EQ(d.request.body.inMemory(), "");
}

TEST(DispatchTest, BodyRoutesInTableOrder) {
    config::ListenerConfig lc{
        .Listen = ":8080",
        .Backends = *backends({defaultBackend}),
        .BodyRoutes = {bodyRouteConfig("user.tier", "gold"), bodyRouteConfig("user.tier", ""),
                       bodyRouteConfig("n", "1"), bodyRouteConfig("b", "true"), bodyRouteConfig("z", "")}};
    struct Case {
        std::string body, label;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"user":{"tier":"gold"}})", ":8080 (body:user.tier=gold)"},
             {R"({"user":{"tier":"silver"}})", ":8080 (body:user.tier=)"},
             {R"({"user":{"tier":null}})", ":8080 (body:user.tier=)"},
             {R"({"user":{"tier":["gold"]}})", ":8080"},
             {R"({"user":"gold"})", ":8080"},
             {R"({"n":1.0})", ":8080 (body:n=1)"},
             {R"({"n":1e0})", ":8080 (body:n=1)"},
             {R"({"n":"1"})", ":8080 (body:n=1)"},
             {R"({"b":true})", ":8080 (body:b=true)"},
             {R"({"z":null})", ":8080 (body:z=)"},
             {R"({"user":{"tier":"gold"}} trailing)", ":8080"},
             {"not json at all", ":8080"},
         }) {
        FakeBody body(c.body);
        auto d = dispatch(lc, {"/"}, &body);
        EXPECT_EQ(labelOf(d), c.label) << c.body;
        EXPECT_EQ(d.request.body.inMemory(), c.body) << "forwarded whole, byte for byte";
    }
}

TEST(DispatchTest, BodyRoutesReadABodyBeyondTheMemoryLimitWhole) {
    // Several times what a body keeps in memory, so that most of it is read back from its file.
    const std::string padding = R"("pad":")" + std::string(3 * http::BodyStore::memoryLimit, 'x') + R"(")";
    struct Case {
        std::string name, body, label;
    };
    for (const auto& c : std::vector<Case>{
             {"field first", R"({"user":{"tier":"gold"},)" + padding + "}", ":8080 (body:user.tier=gold)"},
             {"field last", "{" + padding + R"(,"user":{"tier":"gold"}})", ":8080 (body:user.tier=gold)"},
             {"replaced at the end", R"({"user":{"tier":"gold"},)" + padding + R"(,"user":{"tier":"silver"}})",
              ":8080"},
             {"trailing bytes at the end", R"({"user":{"tier":"gold"},)" + padding + "} x", ":8080"},
         }) {
        FakeBody body(c.body, /*breaksOff=*/false, /*pieceSize=*/64 * 1024);
        auto d = dispatch(everyKind(), {"/"}, &body);
        EXPECT_EQ(labelOf(d), c.label) << c.name;
        EXPECT_FALSE(d.request.body.inMemory()) << c.name << ": the body lies in its file";
        EXPECT_EQ(d.request.body.size(), c.body.size()) << c.name << ": kept whole for forwarding";
    }
}

// A prefix matches whole segments, so /apibeta is not under /api, and /api/beta wins although it
// is configured second. A path cut down to nothing becomes "/". The raw path is cut alongside when
// it spells the prefix literally and a slash or the end follows, which keeps the %2F in /a%2Fb. In
// "/api%2F.." an escape follows instead, so the raw path is emptied rather than left disagreeing
// with the decoded one.
TEST(DispatchTest, PrefixRoutesCutTheDecodedAndRawPath) {
    config::ListenerConfig lc{.Listen = ":8080",
                              .Backends = *backends({defaultBackend}),
                              .Routes = {pathRouteConfig("/api"), pathRouteConfig("/api/beta")}};
    struct Case {
        std::string path, rawPath, label, forwardPath, forwardRawPath;
    };
    for (const auto& c : std::vector<Case>{
             {"/api/beta/x", "", ":8080/api/beta", "/x", ""},
             {"/api/beta", "", ":8080/api/beta", "/", ""},
             {"/api/gamma", "", ":8080/api", "/gamma", ""},
             {"/api/", "", ":8080/api", "/", ""},
             {"/api", "", ":8080/api", "/", ""},
             {"/apibeta", "", ":8080", "/apibeta", ""},
             {"/API", "", ":8080", "/API", ""},
             {"/api/a/b", "/api/a%2Fb", ":8080/api", "/a/b", "/a%2Fb"},
             {"/api", "/api", ":8080/api", "/", "/"},
             {"/api/x", "/%61pi/x", ":8080/api", "/x", ""},  // escaped prefix: rebuilt from the decoded path
             {"/api/a b", "/api%2F..", ":8080/api", "/a b", ""},
             {"/x/a/b", "/x/a%2Fb", ":8080", "/x/a/b", "/x/a%2Fb"},
         }) {
        auto d = dispatch(lc, {c.path, c.rawPath});
        EXPECT_EQ(labelOf(d), c.label) << c.path;
        EXPECT_EQ(d.request.path, c.forwardPath) << c.path;
        EXPECT_EQ(d.request.rawPath, c.forwardRawPath) << c.path << " raw " << c.rawPath;
    }
}

// The 404 message shows the decoded path, not the escaped one. In the second half /api/x would fit
// the prefix route, yet a body that breaks off ends dispatch with 400, since the rest of it can no
// longer be forwarded.
TEST(DispatchTest, RefusesWhenNoPoolFitsOrTheBodyBreaksOff) {
    config::ListenerConfig noDefault = everyKind();
    noDefault.Backends.clear();

    auto d = dispatch(noDefault, {"/x y", "/x%20y"});
    ASSERT_FALSE(d.choice);
    EXPECT_EQ(d.choice.error().status, 404);
    EXPECT_EQ(d.choice.error().message, "no route for /x y");

    FakeBody broken("{", /*broken=*/true);
    d = dispatch(everyKind(), {"/api/x"}, &broken);
    ASSERT_FALSE(d.choice);
    EXPECT_EQ(d.choice.error().status, 400);
    EXPECT_EQ(d.choice.error().message, "failed to read request body");
}

// ---- ServeHTTP end to end, over a fake outbound transport ----

// Records what a handler writes.
class RecordingWriter final : public http::ResponseWriter {
public:
    // Zero means that nothing has been written yet; finalStatus reports 200 in that case.
    int status = 0;
    std::string body;
    http::HeaderMap headers;

    http::HeaderMap& header() override { return headers; }
    boost::asio::awaitable<void> writeHeader(int code) override {
        // The first status stays, so a second call cannot hide what the client would already have
        // been sent.
        if (status == 0) status = code;
        co_return;
    }
    boost::asio::awaitable<Result<void>> write(std::string_view bytes) override {
        // Writing a body without a status implies 200.
        if (status == 0) status = 200;
        body += bytes;
        co_return ok();
    }
    boost::asio::awaitable<Result<void>> flush() override { co_return ok(); }
    void setTrailer(std::string_view, std::string_view) override {}
    void abort() override {}
    boost::asio::awaitable<std::unique_ptr<http::TunnelEnd>> switchProtocols() override { co_return nullptr; }
    int finalStatus() const override { return status != 0 ? status : 200; }
};

class TextResponse final : public http::BackendResponse {
public:
    explicit TextResponse(std::string text) : text_(std::move(text)) {
        status = 200;
        // Measures the member, because the parameter has been moved from by now.
        contentLength = static_cast<std::int64_t>(text_.size());
    }
    boost::asio::awaitable<Result<std::string_view>> read() override {
        // exchange returns the old flag while setting it: false on the first call, which goes on
        // to the text, and true from then on.
        if (std::exchange(sent_, true)) co_return std::string_view{};
        co_return std::string_view(text_);
    }

private:
    std::string text_;
    bool sent_ = false;
};

// Answers every request with the host it was sent to. While `gate` is set,
// each request waits for the gate to be cancelled first.
class EchoHostTransport final : public http::RoundTripper {
public:
    // Holds copies, so the records stay readable after the request itself is gone.
    struct Sent {
        std::string host, path, escapedPath, body;
    };
    std::vector<Sent> sent;
    // Borrowed from the test that sets it; null lets requests be answered at once.
    boost::asio::steady_timer* gate = nullptr;

    boost::asio::awaitable<http::SendResult> roundTrip(http::OutboundRequest& request) override {
        const auto& url = request.url;
        std::string body = co_await junction::fixtures::readOutboundBody(request);
        sent.push_back({url.host, url.path, url.escapedPath(), std::move(body)});
        if (gate) co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return std::make_unique<TextResponse>(url.host);
    }
};

// Makes `table` (behind an empty one, so that the listener's index counts)
// this thread's snapshot, as a worker's copy would be.
std::shared_ptr<const Snapshot> serveWith(std::shared_ptr<const listenerState> table) {
    auto snapshot = std::make_shared<const Snapshot>(Snapshot{{nullptr, std::move(table)}});
    LocalSnapshot::install(snapshot);
    return snapshot;
}

// Gets an index and an address but no table, so all tests can share it as long as they install a
// snapshot first.
const Listener listener(1, ":8080");

TEST(ServeHTTPTest, ForwardsToTheChosenPoolWithTheCutPathAndTheWholeBody) {
    auto transport = std::make_shared<EchoHostTransport>();
    serveWith(compile(everyKind(), transport));

    RecordingWriter writer;
    FakeBody body(R"({"user":{"tier":"silver"}})");
    auto r = makeRequest({"/api/a/b", "/api/a%2Fb"}, &body);
    runToEnd(listener.ServeHTTP(writer, r));

    EXPECT_EQ(writer.status, 200);
    EXPECT_EQ(writer.body, "127.0.0.1:9001");
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_EQ(transport->sent[0].path, "/a/b");
    EXPECT_EQ(transport->sent[0].escapedPath, "/a%2Fb");
    EXPECT_EQ(transport->sent[0].body, R"({"user":{"tier":"silver"}})");
    EXPECT_EQ(body.reads, 1) << "the client body is read once";
}

TEST(ServeHTTPTest, AnswersRefusalsWithThePlainTextErrorReply) {
    auto transport = std::make_shared<EchoHostTransport>();
    config::ListenerConfig noDefault = everyKind();
    noDefault.Backends.clear();
    struct Case {
        config::ListenerConfig lc;
        RequestFields fields;
        bool brokenBody;
        int status;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {noDefault, {"/x y", "/x%20y"}, false, 404, "no route for /x y\n"},
             {everyKind(), {"/api/x"}, true, 400, "failed to read request body\n"},
         }) {
        serveWith(compile(c.lc, transport));
        RecordingWriter writer;
        FakeBody body("{\"user\":", c.brokenBody);
        auto r = makeRequest(c.fields, &body);
        runToEnd(listener.ServeHTTP(writer, r));
        EXPECT_EQ(writer.status, c.status);
        EXPECT_EQ(writer.body, c.body);
        EXPECT_EQ(writer.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(transport->sent.empty()) << "a refused request is forwarded nowhere";
}

TEST(ServeHTTPTest, RequestKeepsItsSnapshotWhenANewOneIsPublishedMeanwhile) {
    auto transport = std::make_shared<EchoHostTransport>();
    std::weak_ptr<const Snapshot> oldSnapshot =
        serveWith(compile({.Listen = ":8080", .Backends = *backends({"http://127.0.0.1:9101"})}, transport));

    boost::asio::io_context io;
    boost::asio::steady_timer gate(io, std::chrono::steady_clock::time_point::max());
    transport->gate = &gate;
    RecordingWriter slowWriter, fastWriter;
    auto slow = makeRequest({"/"}, nullptr), fast = makeRequest({"/"}, nullptr);
    int finished = 0;
    auto serve = [&](RecordingWriter& w, http::Request& r) {
        boost::asio::co_spawn(io, listener.ServeHTTP(w, r), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            ++finished;
        });
    };

    serve(slowWriter, slow);
    for (int turns = 0; transport->sent.empty() && turns < 1000; ++turns) io.poll_one();
    ASSERT_EQ(transport->sent.size(), 1u) << "the slow request never reached its backend";

    serveWith(compile({.Listen = ":8080", .Backends = *backends({"http://127.0.0.1:9102"})}, transport));
    EXPECT_FALSE(oldSnapshot.expired()) << "the request in flight lost its snapshot";

    transport->gate = nullptr;  // later requests pass at once
    serve(fastWriter, fast);
    for (int turns = 0; finished < 1 && turns < 1000; ++turns) io.poll_one();
    EXPECT_EQ(fastWriter.body, "127.0.0.1:9102");

    gate.cancel();
    io.run();
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(slowWriter.body, "127.0.0.1:9101");
    EXPECT_TRUE(oldSnapshot.expired()) << "the replaced snapshot outlived its last request";
}

}  // namespace
}  // namespace junction::routing
