// HTTP/2 to TLS backends that select it by ALPN, against an h2-only backend
// on 127.0.0.1 whose certificate comes from a test authority.
#include <zlib.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>

#include <map>

#include "outbound/http2_backend.hpp"
#include "outbound/transport.hpp"

namespace junction::outbound {
namespace {

using namespace ::testing;
using namespace fakes;

// Compresses everything in one deflate call. deflateBound gives the worst-case size for the
// parameters set by deflateInit2, so Z_FINISH has room to complete without a loop, and total_out
// then trims the string to the bytes written.
std::string gzipped(std::string_view text) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper, which is what a "content-encoding: gzip" answer has to carry.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own io_context and
// transport, and connections kept by one test cannot affect the accepted() counts of another. The
// test authority and the certificate it issued are shared by the whole suite.
class Http2Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TestPki;
        certificate = pki->issue("local", "DNS:localhost,IP:127.0.0.1");
    }
    static void TearDownTestSuite() { delete pki; }

    // SSL_CERT_FILE is set just while newTransport runs, so the test authority has to be picked up
    // during construction. Building the transport outside this pair of calls would leave it
    // without that authority, and the variable does not leak into later code.
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", pki->caFile().c_str(), 1);
        transport = *newTransport({});
        ::unsetenv("SSL_CERT_FILE");
    }

    // The host is copied from the parsed URL but stays a separate field, so a test can change it
    // afterwards, as the upload test does with "api.test", while the URL still points at the
    // backend.
    http::OutboundRequest request(const std::string& url, std::string method = "GET") {
        http::OutboundRequest r{.method = std::move(method), .url = *http::parseUrl(url)};
        r.host = r.url.host;
        return r;
    }

    Result<Fetched> get(const std::string& url) {
        auto r = request(url);
        return runToEnd(context, fetch(*transport, r));
    }

    // Runs one exchange per URL, all at once, until each has ended.
    std::vector<Result<Fetched>> fetchTogether(const std::vector<std::string>& urls) {
        // Results are appended as exchanges end, so their order is completion order and need not
        // match the order of the URLs.
        std::vector<Result<Fetched>> results;
        for (const auto& url : urls)
            boost::asio::co_spawn(
                context,
                [&, url]() -> boost::asio::awaitable<void> {
                    // The URL is captured by value, so each coroutine has its own copy. The
                    // request lives in the coroutine frame, which keeps it alive across the
                    // co_await.
                    auto r = request(url);
                    results.push_back(co_await fetch(*transport, r));
                },
                boost::asio::detached);
        // An io_context that has stopped or run out of work returns at once from its run functions
        // until it is restarted, and an earlier exchange may have left it so.
        context.restart();
        // Each turn runs at most one handler or waits up to 10 ms, so 2000 turns wait no more than
        // about 20 seconds. Giving up leaves fewer results than URLs, which is why callers assert
        // the size first.
        for (int turns = 0; turns < 2000 && results.size() < urls.size(); ++turns)
            context.run_one_for(std::chrono::milliseconds(10));
        return results;
    }

    // Failures are grouped by message, so a single IsEmpty check on errors prints each kind of
    // failure with its count.
    struct LoadOutcome {
        std::map<int, int> statuses;        // answers by status
        std::map<std::string, int> errors;  // failed exchanges by message
    };

    // `total` exchanges with `method`, at most `concurrency` at a time, each
    // to its own path; every answer's body must echo its path.
    LoadOutcome runLoad(const Http2Backend& backend, const std::string& method, int total, int concurrency) {
        LoadOutcome outcome;
        // Plain integers are enough because every worker runs on this fixture's context, which the
        // loop below drives from one thread.
        int started = 0, finished = 0;
        for (int worker = 0; worker < concurrency; ++worker)
            boost::asio::co_spawn(
                context,
                [&]() -> boost::asio::awaitable<void> {
                    // A worker takes the next number as soon as its last exchange ends, which
                    // keeps `concurrency` exchanges in flight until the numbers run out. No
                    // suspension lies between the test of started and its increment, so two
                    // workers cannot take the same number.
                    while (started < total) {
                        // With method "POST" and total 1000 the paths run from /POST/0 to
                        // /POST/999. Being unique, they expose an answer delivered to the wrong
                        // stream.
                        const std::string path = fmt::format("/{}/{}", method, started++);
                        auto r = request(backend.url(path), method);
                        if (method == "POST") r.body = path;
                        auto fetched = co_await fetch(*transport, r);
                        // A failure is counted and the worker carries on, so finished still
                        // reaches total when some exchanges fail.
                        if (!fetched)
                            ++outcome.errors[fetched.error().message()];
                        else if (fetched->body != path)
                            ++outcome.errors["body " + fetched->body + " for " + path];
                        else
                            ++outcome.statuses[fetched->status];
                        ++finished;
                    }
                },
                boost::asio::detached);
        context.restart();
        // The deadline keeps a hung exchange from blocking the test run. If it passes, the counts
        // add up to less than total, and a check for exactly total answers fails.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (finished < total && std::chrono::steady_clock::now() < deadline)
            context.run_one_for(std::chrono::milliseconds(10));
        return outcome;
    }

    // Lets the transport's connections finish what they were doing.
    void settle(std::chrono::milliseconds time) {
        // run_for returns early when no work is left; otherwise it handles whatever becomes ready
        // during the given time.
        context.restart();
        context.run_for(time);
    }

    static inline TestPki* pki = nullptr;
    static inline std::pair<std::string, std::string> certificate;
    // Declared before the transport, so it is destroyed after it: members are destroyed in reverse
    // order, and sockets must not outlive the context they run on.
    boost::asio::io_context context;
    std::shared_ptr<http::RoundTripper> transport;
};

// Besides the answer, this checks the request as the backend saw it: the pseudo-headers, and a
// path and query that arrive with their percent-encoding untouched.
TEST_F(Http2Test, GetArrivesWithItsHeadAndLength) {
    Http2Backend backend(certificate, [](const Http2Request&) {
        return Http2Reply{.headers = {{"content-type", "text/plain"}, {"content-length", "5"}, {"x-backend", "h2"}},
                          .body = {"hello"}};
    });
    auto fetched = get(backend.url("/a%20b?q=1"));
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, "hello");
    EXPECT_EQ(fetched->contentLength, 5);
    // HTTP/2 carries field names in lower case, so this lookup also shows that "x-backend" is
    // found under its canonical spelling.
    EXPECT_EQ(fetched->headers.get("X-Backend"), "h2");

    ASSERT_EQ(backend.requests().size(), 1u);
    const auto seen = backend.requests()[0];
    EXPECT_EQ(seen.get(":method"), "GET");
    EXPECT_EQ(seen.get(":scheme"), "https");
    EXPECT_EQ(seen.get(":authority"), "localhost:" + std::to_string(backend.port()));
    EXPECT_EQ(seen.get(":path"), "/a%20b?q=1");
    // The test sets no Accept-Encoding, so this value was added by the transport itself.
    EXPECT_EQ(seen.get("accept-encoding"), "gzip");
}

TEST_F(Http2Test, RequestHeadersAndBodiesLargerThanAWindowTravelIntact) {
    // Both bodies exceed the initial flow-control windows, so each side must
    // open its window as the other reads.
    Http2Backend backend(certificate, [](const Http2Request& r) {
        std::vector<std::string> pieces;
        // substr clips the last piece at the end of the body: 600,006 bytes become twelve pieces
        // of 50,000 and one of 6.
        for (std::size_t at = 0; at < r.body.size(); at += 50000) pieces.push_back(r.body.substr(at, 50000));
        return Http2Reply{.body = pieces};
    });
    std::string body;
    for (int i = 0; body.size() < 600'000; ++i) body += fmt::format("line {}\n", i);
    auto r = request(backend.url("/upload"), "POST");
    r.body = body;
    // The connection still goes to the backend's URL; this value has to show up as :authority, in
    // place of a host field.
    r.host = "api.test";
    r.headers.add("X-Custom", "value");
    r.headers.add("Accept-Encoding", "identity");
    // HTTP/2 allows no value but "trailers" in TE, so "deflate" has to be dropped while the rest
    // is kept.
    r.headers.add("Te", "trailers, deflate");
    // Connection-specific fields are refused by an HTTP/2 peer: they must not go out.
    for (std::string_view name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"})
        r.headers.add(name, "x");
    auto fetched = runToEnd(context, fetch(*transport, r));
    ASSERT_TRUE(fetched) << fetched.error().message();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 600 kB; the size in
    // the message is enough to start from.
    EXPECT_TRUE(fetched->body == body) << "echoed body differs, " << fetched->body.size() << " bytes";

    ASSERT_EQ(backend.requests().size(), 1u);
    const auto seen = backend.requests()[0];
    EXPECT_TRUE(seen.body == body);
    EXPECT_EQ(seen.get(":authority"), "api.test");
    // No length was added to the headers by the test, so the transport has to derive it from the
    // body.
    EXPECT_EQ(seen.get("content-length"), std::to_string(body.size()));
    EXPECT_EQ(seen.get("x-custom"), "value");
    EXPECT_EQ(seen.get("accept-encoding"), "identity");
    EXPECT_EQ(seen.get("te"), "trailers");
    for (std::string name : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"})
        EXPECT_FALSE(seen.has(name)) << name;
}

TEST_F(Http2Test, StreamedResponseArrivesPieceByPiece) {
    // Set by the reading coroutine and read by the backend's released callback; being atomic, it
    // may be shared between threads.
    std::atomic<bool> firstPieceRead{false};
    Http2Backend backend(certificate, [&](const Http2Request&) {
        // The hold comes after the first piece. A transport that collected the whole body before
        // handing it on would never let the flag be set, and the second piece would never be sent.
        return Http2Reply{.headers = {{"content-type", "text/event-stream"}},
                          .body = {"data: one\n\n", "data: two\n\n"},
                          .piecesBeforeHold = 1,
                          .released = [&] { return firstPieceRead.load(); }};
    });
    auto exchange = [&]() -> boost::asio::awaitable<Result<std::vector<std::string>>> {
        auto r = request(backend.url("/events"));
        auto response = co_await forward::send(*transport, r);
        if (!response) co_return std::unexpected(response.error());
        // Without a content-length field the length is unknown, which is reported as -1.
        EXPECT_EQ((*response)->contentLength, -1);
        std::vector<std::string> pieces;
        for (;;) {
            auto piece = co_await (*response)->read();
            if (!piece) co_return std::unexpected(piece.error());
            // An empty piece marks the end of the body, as distinct from an error.
            if (piece->empty()) co_return pieces;
            pieces.emplace_back(*piece);
            // The backend sends the rest only once the first piece got here.
            firstPieceRead = true;
        }
    };
    auto pieces = runToEnd(context, exchange());
    ASSERT_TRUE(pieces) << pieces.error().message();
    EXPECT_THAT(*pieces, ElementsAre("data: one\n\n", "data: two\n\n"));
}

TEST_F(Http2Test, InformationalHeadsAndTrailersAreHandedOn) {
    Http2Backend backend(certificate, [](const Http2Request&) {
        // The announcement is taken out of the headers: its names come back in canonical form in
        // announcedTrailers, and "Trailer" itself must be gone from the final head.
        return Http2Reply{.headers = {{"trailer", "x-checksum, x-count"}},
                          .body = {"payload"},
                          .trailers = {{"x-checksum", "abc"}, {"x-count", "1"}},
                          .informational = {{103, {{"link", "</style.css>; rel=preload"}}}}};
    });
    // Records each informational head as it comes. The link value is copied into a string because
    // the header map is only borrowed for the call.
    struct Sink : http::InformationalSink {
        boost::asio::awaitable<void> informational(int code, const http::HeaderMap& headers) override {
            seen.emplace_back(code, std::string(headers.get("Link")));
            co_return;
        }
        std::vector<std::pair<int, std::string>> seen;
    } sink;
    auto r = request(backend.url());
    // The request holds a plain pointer, so the sink has to outlive the exchange; both live in
    // this test's frame.
    r.informational = &sink;
    auto fetched = runToEnd(context, fetch(*transport, r));
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_THAT(sink.seen, ElementsAre(Pair(103, "</style.css>; rel=preload")));
    EXPECT_EQ(fetched->body, "payload");
    EXPECT_THAT(fetched->announcedTrailers, ElementsAre("X-Checksum", "X-Count"));
    EXPECT_FALSE(fetched->headers.has("Trailer"));
    EXPECT_EQ(fetched->trailers.get("X-Checksum"), "abc");
    EXPECT_EQ(fetched->trailers.get("X-Count"), "1");
}

TEST_F(Http2Test, ConcurrentRequestsShareOneConnection) {
    // Neither request is answered before both have arrived, which only one
    // connection carrying both streams at once can bring about.
    std::atomic<int> arrived{0};
    Http2Backend backend(certificate, [&](const Http2Request& r) {
        ++arrived;
        // Zero pieces before the hold keeps the body back entirely. The first arrival makes the
        // count 1 and waits; the second makes it 2 and releases both.
        return Http2Reply{.body = {r.get(":path")}, .piecesBeforeHold = 0, .released = [&] { return arrived >= 2; }};
    });
    auto results = fetchTogether({backend.url("/first"), backend.url("/second")});
    ASSERT_EQ(results.size(), 2u);
    for (const auto& fetched : results) ASSERT_TRUE(fetched) << fetched.error().message();
    // The number of accepted connections is what proves the sharing; the answers alone would not
    // show it.
    EXPECT_EQ(backend.accepted(), 1);

    // A later request reuses the same connection.
    ASSERT_TRUE(get(backend.url("/third")));
    EXPECT_EQ(backend.accepted(), 1);
}

TEST_F(Http2Test, APeerLimitOfOneStreamOpensASecondConnection) {
    std::atomic<int> arrived{0};
    Http2Backend backend(
        certificate,
        [&](const Http2Request& r) {
            // The warm-up is answered without being counted, so the hold below still needs both
            // later requests to arrive.
            if (r.get(":path") == "/warm-up") return Http2Reply{.body = {"ok"}};
            ++arrived;
            // While the first request is held it fills its connection's single stream. The second
            // can arrive only over another connection, and until it does neither is released.
            return Http2Reply{.body = {"ok"}, .piecesBeforeHold = 0, .released = [&] { return arrived >= 2; }};
        },
        1);
    // The first connection's settings must be known before the second
    // request looks for room on it.
    ASSERT_TRUE(get(backend.url("/warm-up")));
    auto results = fetchTogether({backend.url("/first"), backend.url("/second")});
    ASSERT_EQ(results.size(), 2u);
    for (const auto& fetched : results) ASSERT_TRUE(fetched) << fetched.error().message();
    // One is the warm-up's connection, reused by one of the two requests, and the other is the
    // connection dialled for the second.
    EXPECT_EQ(backend.accepted(), 2);
}

TEST_F(Http2Test, AfterAGoAwayANewConnectionIsOpened) {
    Http2Backend backend(certificate, [](const Http2Request& r) {
        // Only the first path triggers the GOAWAY, and it follows the reply, so that exchange must
        // still succeed while the next one has to go elsewhere.
        return Http2Reply{.body = {r.get(":path")}, .goAwayAfter = r.get(":path") == "/last-on-this-connection"};
    });
    for (std::string path : {"/last-on-this-connection", "/next"}) {
        auto fetched = get(backend.url(path));
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(fetched->body, path);
    }
    EXPECT_EQ(backend.accepted(), 2);
}

TEST_F(Http2Test, AReaderThatDoesNotReadHoldsTheBackendAtTheStreamWindow) {
    // 64 pieces of 64 KiB make 4 MiB, far above the 256 KiB checked below, so a backend that was
    // not held back would clearly overshoot.
    const std::vector<std::string> pieces(64, std::string(64 * 1024, 'b'));
    Http2Backend backend(certificate, [&](const Http2Request&) { return Http2Reply{.body = pieces}; });
    auto exchange = [&]() -> boost::asio::awaitable<Result<std::size_t>> {
        auto r = request(backend.url("/large"));
        auto response = co_await forward::send(*transport, r);
        if (!response) co_return std::unexpected(response.error());
        // Give the backend every chance to send more than it may.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
        // The wait suspends just this coroutine. The context keeps running, so incoming frames are
        // still handled while nobody reads the body.
        co_await pause.async_wait(boost::asio::use_awaitable);
        EXPECT_LE(backend.bodyBytesSent(), 256u * 1024);
        std::size_t total = 0;
        for (;;) {
            auto piece = co_await (*response)->read();
            if (!piece) co_return std::unexpected(piece.error());
            if (piece->empty()) co_return total;
            total += piece->size();
        }
    };
    auto total = runToEnd(context, exchange());
    ASSERT_TRUE(total) << total.error().message();
    // All 4,194,304 bytes must arrive once reading starts, which shows that the window opens again
    // and the stream was held rather than broken.
    EXPECT_EQ(*total, 64u * 64 * 1024);
}

TEST_F(Http2Test, AResetInsideTheBodyIsAReadError) {
    // The head and "partial" come before the reset, so the failure has to surface while the body
    // is read; a cut-off body must not pass for a complete one.
    Http2Backend backend(certificate,
                         [](const Http2Request&) { return Http2Reply{.body = {"partial"}, .resetAfterBody = true}; });
    auto fetched = get(backend.url());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(),
              "http2: stream reset by 127.0.0.1:" + std::to_string(backend.port()) + ": INTERNAL_ERROR");
}

TEST_F(Http2Test, StreamResetBeforeTheHeadIsATransportErrorThatSparesTheConnection) {
    Http2Backend backend(certificate, [](const Http2Request& r) {
        if (r.get(":path") == "/reset") return Http2Reply{.resetWith = NGHTTP2_INTERNAL_ERROR};
        return Http2Reply{.body = {"fine"}};
    });
    // Opens the connection beforehand, so the final count of one accepted connection covers the
    // requests before, during and after the reset.
    ASSERT_TRUE(get(backend.url("/warm-up")));
    auto fetched = get(backend.url("/reset"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(),
              "http2: stream reset by 127.0.0.1:" + std::to_string(backend.port()) + ": INTERNAL_ERROR");
    auto after = get(backend.url("/after"));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->body, "fine");
    // The reset was the backend's answer: the request was not sent again.
    EXPECT_EQ(backend.requests().size(), 3u);
    EXPECT_EQ(backend.accepted(), 1);
}

TEST_F(Http2Test, ClientDepartureCancelsTheStream) {
    Http2Backend backend(certificate, [](const Http2Request&) {
        // The predicate never turns true, so the exchange can end only through the client's
        // departure.
        return Http2Reply{.piecesBeforeHold = 0, .released = [] { return false; }};
    });
    http::ClientGone clientGone;
    auto r = request(backend.url("/slow"));
    r.clientGone = &clientGone;
    // The timer shares the context with the exchange, so polling goes on while runToEnd drives the
    // request.
    boost::asio::steady_timer poll(context);
    // Fires once the backend holds the request.
    std::function<void()> fireWhenArrived = [&] {
        if (!backend.requests().empty()) return clientGone.fire();
        poll.expires_after(std::chrono::milliseconds(5));
        poll.async_wait([&](auto) { fireWhenArrived(); });
    };
    // The exchange has not started yet, so this first call finds no request and merely arms the
    // timer.
    fireWhenArrived();
    auto fetched = runToEnd(context, fetch(*transport, r));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "context canceled");
    // The RST_STREAM reaches the backend after the exchange has returned.
    context.restart();
    // Waits in steps of 10 ms, at most about 2 seconds, and stops as soon as the backend has
    // recorded a reset.
    for (int i = 0; i < 200 && backend.resetsByClient().empty(); ++i) context.run_for(std::chrono::milliseconds(10));
    EXPECT_THAT(backend.resetsByClient(), ElementsAre(NGHTTP2_CANCEL));
}

TEST_F(Http2Test, AStreamWithoutAnAnswerInTimeIsCancelledAndTheConnectionServesOn) {
    Http2Backend backend(certificate, [](const Http2Request& r) {
        if (r.get(":path") == "/stall") return Http2Reply{.piecesBeforeHold = 0, .released = [] { return false; }};
        return Http2Reply{.body = {"fine"}};
    });
    auto r = request(backend.url("/stall"));
    // The stalled answer is never released, so this limit is what ends the exchange.
    r.answerTimeout = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    auto fetched = runToEnd(context, fetch(*transport, r));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "timed out after 1s waiting for the answer");
    // The lower bound catches a timeout that fires too early, which the error message alone would
    // not reveal.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    auto after = get(backend.url("/after"));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->body, "fine");
    // No extra waiting is needed: the reset went out before "/after" on the same connection, and a
    // connection delivers its frames in order.
    EXPECT_THAT(backend.resetsByClient(), ElementsAre(NGHTTP2_CANCEL));
    EXPECT_EQ(backend.requests().size(), 2u);  // the stalled one was not sent again
    EXPECT_EQ(backend.accepted(), 1);
}

TEST_F(Http2Test, GzipAnswersAreDecompressedWhenTheTransportAskedForThem) {
    const std::string text(10000, 'z');
    Http2Backend backend(certificate, [&](const Http2Request& r) {
        // The handler compresses only for exactly "gzip", the value the transport sends when the
        // caller has set none.
        if (r.get("accept-encoding") != "gzip") return Http2Reply{.body = {"plain"}};
        auto compressed = gzipped(text);
        return Http2Reply{
            .headers = {{"content-encoding", "gzip"}, {"content-length", std::to_string(compressed.size())}},
            .body = {compressed}};
    });
    auto fetched = get(backend.url());
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_TRUE(fetched->body == text);
    EXPECT_FALSE(fetched->headers.has("Content-Encoding"));
    // The received length counted compressed bytes and would be wrong for the 10,000 decompressed
    // ones, so it is removed and contentLength becomes -1.
    EXPECT_FALSE(fetched->headers.has("Content-Length"));
    EXPECT_EQ(fetched->contentLength, -1);

    auto r = request(backend.url());
    // A caller that names its own encodings keeps control: "br" has to reach the backend
    // unchanged, which answers "plain".
    r.headers.add("Accept-Encoding", "br");
    auto passedOn = runToEnd(context, fetch(*transport, r));
    ASSERT_TRUE(passedOn) << passedOn.error().message();
    EXPECT_EQ(passedOn->body, "plain");
}

// A stream the backend refused was never processed: it is sent again
// whatever the method, and the refusal is nobody's failure.
TEST_F(Http2Test, ARefusedStreamIsSentAgainWhateverTheMethod) {
    std::map<std::string, int> arrivals;
    std::mutex mutex;
    Http2Backend backend(certificate, [&](const Http2Request& r) {
        std::lock_guard lock(mutex);
        // The post-increment yields the count before this arrival: 0 on a path's first visit,
        // which is refused, and 1 on the resend, which is answered. Counting by path gives POST
        // and GET one refusal each.
        if (arrivals[r.get(":path")]++ == 0) return Http2Reply{.resetWith = NGHTTP2_REFUSED_STREAM};
        return Http2Reply{.body = {r.get(":method") + " " + r.body}};
    });
    for (std::string method : {"POST", "GET"}) {
        auto r = request(backend.url("/" + method), method);
        if (method == "POST") r.body = "payload";
        auto fetched = runToEnd(context, fetch(*transport, r));
        ASSERT_TRUE(fetched) << method << ": " << fetched.error().message();
        // The echoed body shows that the resend carried the payload again; for GET the expected
        // text is "GET " with nothing after the space.
        EXPECT_EQ(fetched->body, method + " " + std::string(r.body));
        EXPECT_EQ(arrivals["/" + method], 2) << method;
    }
    // A refusal without GOAWAY leaves the connection in use.
    EXPECT_EQ(backend.accepted(), 1);
}

TEST_F(Http2Test, ABackendThatKeepsRefusingFailsTheRequestAfterAFewResends) {
    // Every attempt is refused, so resending has to stop by itself, and the last refusal becomes
    // the error the caller sees.
    Http2Backend backend(certificate,
                         [](const Http2Request&) { return Http2Reply{.resetWith = NGHTTP2_REFUSED_STREAM}; });
    auto r = request(backend.url("/refused"), "POST");
    r.body = "payload";
    auto fetched = runToEnd(context, fetch(*transport, r));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(),
              "http2: stream reset by 127.0.0.1:" + std::to_string(backend.port()) + ": REFUSED_STREAM");
    EXPECT_EQ(backend.requests().size(), 4u);  // the first attempt and three resends
}

// A backend that ends each connection after 25 streams, under 50 requests
// at a time: the streams past each GOAWAY go out again on the next
// connection, which the requests waiting for one dial together, and the
// ended connections close instead of lingering.
TEST_F(Http2Test, GoAwayEveryFewStreamsLosesNoRequestAndDialsOneConnectionForEach) {
    constexpr int total = 1000, concurrency = 50, streamsPerConnection = 25;
    for (std::string method : {"POST", "GET"}) {
        SCOPED_TRACE(method);
        // Each method gets a new backend, so its counts of requests and connections start from
        // zero.
        Http2Backend backend(certificate, [](const Http2Request& r) { return Http2Reply{.body = {r.get(":path")}}; });
        backend.endConnectionsAfter(streamsPerConnection);
        auto outcome = runLoad(backend, method, total, concurrency);
        EXPECT_THAT(outcome.errors, IsEmpty());
        // ElementsAre with a single pair rules out every other status as well as a total cut short
        // by the deadline.
        EXPECT_THAT(outcome.statuses, ElementsAre(Pair(200, total)));
        // Each request was processed once: a refused stream is never processed.
        EXPECT_EQ(backend.requests().size(), std::size_t{total});
        // 1000 requests at 25 per connection need at least 40 connections. The bound is 2 * 1000 /
        // 25 = 80, which leaves room for some extra dials but not for one per resent request.
        EXPECT_LT(backend.accepted(), 2 * total / streamsPerConnection);
        // Ended connections close asynchronously, so the context has to run a little longer before
        // the open ones are counted.
        settle(std::chrono::milliseconds(200));
        EXPECT_LE(backend.openConnections(), 2);
    }
}

}  // namespace
}  // namespace junction::outbound
