// The transport against fake HTTP/1.1 backends on 127.0.0.1.
#include "outbound/transport.hpp"

#include <zlib.h>

#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>

#include "http/read_buffers.hpp"
#include "outbound/fakes.hpp"
#include "common/free_port.hpp"

namespace junction::outbound {
namespace {

using namespace ::testing;
using namespace fakes;

// Compresses in a single deflate call. deflateBound gives the largest size the output can take, so
// Z_FINISH can complete without a loop, and the buffer is then cut down to total_out, the bytes
// really written.
std::string gzipOf(std::string_view text) {
    z_stream stream{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own zlib
    // wrapper, which is what Content-Encoding: gzip promises.
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound is asked for after deflateInit2 because it depends on the level and wrapper chosen
    // there.
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Gives each test its own io_context and transport, so connections left idle by one test cannot
// change the accepted() counts of another. Calls within one test share both, which is what makes
// reuse observable.
class TransportTest : public ::testing::Test {
protected:
    // Builds a request without body or extra headers. The parse result is dereferenced unchecked,
    // so the URL has to be a valid one. The Host value comes from the URL and includes the port,
    // as the first test checks.
    http::OutboundRequest request(std::string method, const std::string& url) {
        http::OutboundRequest r;
        r.method = std::move(method);
        r.url = *http::parseUrl(url);
        r.host = r.url.host;
        return r;
    }
    // Drives the shared context until the exchange is over. The request is taken by reference, so
    // a test can send the same one again.
    Result<Fetched> run(http::OutboundRequest& r) { return runToEnd(context, fetch(*transport, r)); }
    Result<Fetched> get(const std::string& url) {
        auto r = request("GET", url);
        return run(r);
    }

    boost::asio::io_context context;
    // Declared after the context, so it is destroyed first, while the context still exists.
    // TransportLifetime at the end covers the opposite order.
    std::shared_ptr<http::RoundTripper> transport = *newTransport({});
};

TEST_F(TransportTest, ReusesOneConnectionForSequentialRequests) {
    FakeServer backend(answerEvery(okResponse("hello")));
    for (int i = 0; i < 3; ++i) {
        auto fetched = get(backend.url("/n"));
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(fetched->body, "hello");
    }
    // Three requests over one accepted connection: each body has to be read to its end before the
    // connection can serve the next request.
    EXPECT_EQ(backend.accepted(), 1);
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_THAT(requests[0], StartsWith("GET /n HTTP/1.1\r\nHost: " + backend.hostPort() + "\r\n"));
}

// The handler returns after one answer, which ends the connection. The second request must
// therefore go out on a new one, and the caller sees neither an error nor a trace of the stale
// connection except the second accept.
TEST_F(TransportTest, IdleConnectionClosedByBackendIsReplacedQuietly) {
    FakeServer backend([](Peer& peer) {
        if (peer.readRequest()) peer.send(okResponse("once"));
    });
    for (int i = 0; i < 2; ++i) {
        auto fetched = get(backend.url());
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(fetched->body, "once");
    }
    EXPECT_EQ(backend.accepted(), 2);
}

// The first connection answers one request and then drops the next one
// unanswered, as a backend does that closes an idle connection just as a
// request arrives on it. Later connections answer normally.
TEST_F(TransportTest, RequestLostOnReusedConnectionIsRetriedWhenSafe) {
    struct Case {
        std::string method;
        std::string idempotencyKey;
        bool retried;
    };
    for (const auto& c :
         {Case{"GET", "", true}, Case{"DELETE", "", true}, Case{"POST", "", false}, Case{"POST", "k-1", true}}) {
        SCOPED_TRACE(c.method + " " + c.idempotencyKey);
        std::atomic<int> connections{0};
        FakeServer backend([&](Peer& peer) {
            if (connections++ == 0) {
                if (peer.readRequest()) peer.send(okResponse("first"));
                peer.readRequest();
                return;  // dropped without an answer
            }
            while (peer.readRequest()) peer.send(okResponse("fresh"));
        });
        ASSERT_TRUE(get(backend.url()));

        auto second = request(c.method, backend.url());
        second.body = "payload";
        if (!c.idempotencyKey.empty()) second.headers.add("Idempotency-Key", c.idempotencyKey);
        auto fetched = run(second);
        if (c.retried) {
            ASSERT_TRUE(fetched) << fetched.error().message();
            EXPECT_EQ(fetched->body, "fresh");
            EXPECT_EQ(backend.accepted(), 2);
        } else {
            ASSERT_FALSE(fetched);
            EXPECT_THAT(fetched.error().message(), HasSubstr("connection closed before the response head"));
            EXPECT_EQ(backend.accepted(), 1);
        }
    }
}

TEST_F(TransportTest, ResponseFramings) {
    struct Case {
        std::string name;
        std::string method;
        std::string response;
        std::string body;
        std::int64_t contentLength;
        bool reusable;
    };
    const std::vector<Case> cases{
        {"content length", "GET", okResponse("abc"), "abc", 3, true},
        {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "abcde", -1, true},
        {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nto the end", "to the end", -1, false},
        {"HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", "hi", 2, false},
        {"Connection: close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", "hi", 2,
         false},
        {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", "", 1234, true},
        {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "", 0, true},
        {"304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer backend([&](Peer& peer) {
            while (peer.readRequest()) {
                peer.send(c.response);
                if (!c.reusable) return;
            }
        });
        for (int i = 0; i < 2; ++i) {
            auto r = request(c.method, backend.url());
            auto fetched = run(r);
            ASSERT_TRUE(fetched) << fetched.error().message();
            EXPECT_EQ(fetched->body, c.body);
            EXPECT_EQ(fetched->contentLength, c.contentLength);
        }
        EXPECT_EQ(backend.accepted(), c.reusable ? 1 : 2);
    }
}

TEST_F(TransportTest, ChunkedBodyCarriesTrailers) {
    FakeServer backend(
        answerEvery("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-checksum, X-Count\r\n\r\n"
                    "4\r\nabcd\r\n0\r\nX-Checksum: 42\r\nX-Count: 1\r\n\r\n"));
    auto fetched = get(backend.url());
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->body, "abcd");
    EXPECT_THAT(fetched->announcedTrailers, ElementsAre("X-Checksum", "X-Count"));
    EXPECT_EQ(fetched->trailers.get("X-Checksum"), "42");
    EXPECT_EQ(fetched->trailers.get("X-Count"), "1");
    EXPECT_FALSE(fetched->headers.has("Transfer-Encoding"));
    EXPECT_FALSE(fetched->headers.has("Trailer"));
}

TEST_F(TransportTest, BodyIsHandedOnBeforeTheBackendHasSentAllOfIt) {
    std::promise<void> firstPieceSeen;
    auto seen = firstPieceSeen.get_future();
    FakeServer backend([&](Peer& peer) {
        if (!peer.readRequest()) return;
        peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        if (seen.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
        peer.send("6\r\nsecond\r\n0\r\n\r\n");
    });
    auto r = request("GET", backend.url());
    auto body = runToEnd(context, [&]() -> boost::asio::awaitable<Result<std::string>> {
        auto response = co_await forward::send(*transport, r);
        if (!response) co_return std::unexpected(response.error());
        std::string all;
        for (;;) {
            auto piece = co_await (*response)->read();
            if (!piece) co_return std::unexpected(piece.error());
            if (piece->empty()) co_return all;
            if (all.empty()) firstPieceSeen.set_value();
            all += *piece;
        }
    }());
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "firstsecond");
}

// Between events a stream holds none of the worker's read buffers, even
// when the last read ended inside a chunk's size line.
TEST_F(TransportTest, StreamsWaitingForTheirNextEventHoldNoReadBuffer) {
    constexpr int streams = 100;
    std::promise<void> allWaiting;
    auto waiting = allWaiting.get_future().share();
    FakeServer backend([&](Peer& peer) {
        if (!peer.readRequest()) return;
        peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n6");
        if (waiting.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
        peer.send("\r\nsecond\r\n0\r\n\r\n");
    });
    std::vector<http::OutboundRequest> requests;
    for (int i = 0; i < streams; ++i) requests.push_back(request("GET", backend.url()));
    std::vector<std::string> bodies(streams);
    int started = 0, ended = 0;
    for (int i = 0; i < streams; ++i) {
        boost::asio::co_spawn(
            context,
            [&, i]() -> boost::asio::awaitable<void> {
                auto response = co_await forward::send(*transport, requests[i]);
                EXPECT_TRUE(response) << response.error().message();
                for (; response;) {
                    auto piece = co_await (*response)->read();
                    EXPECT_TRUE(piece) << piece.error().message();
                    if (!piece || piece->empty()) break;
                    if (bodies[i].empty()) ++started;
                    bodies[i] += *piece;
                }
                ++ended;
            },
            boost::asio::detached);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A stream that has its first piece has gone on to wait for the next.
    while (started < streams && context.run_one_until(deadline) != 0) {
    }
    ASSERT_EQ(started, streams);
    EXPECT_EQ(http::ReadBuffers::of(context).inUse(), 0u);

    allWaiting.set_value();
    while (ended < streams && context.run_one_until(deadline) != 0) {
    }
    ASSERT_EQ(ended, streams);
    for (const auto& body : bodies) EXPECT_EQ(body, "firstsecond");
    EXPECT_EQ(http::ReadBuffers::of(context).inUse(), 0u);
}

// A head larger than a read buffer, its first part read before a pause.
TEST_F(TransportTest, ALargeHeadArrivingInPartsIsReadWhole) {
    const std::string value(100 * 1024, 'v');
    FakeServer backend([&](Peer& peer) {
        if (!peer.readRequest()) return;
        std::string head = "HTTP/1.1 200 OK\r\nX-Large: " + value + "\r\nContent-Length: 2\r\n\r\nok";
        peer.send(std::string_view(head).substr(0, 90 * 1024));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.send(std::string_view(head).substr(90 * 1024));
    });
    auto fetched = get(backend.url());
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->headers.get("X-Large"), value);
    EXPECT_EQ(fetched->body, "ok");
    EXPECT_EQ(http::ReadBuffers::of(context).inUse(), 0u);
}

// The limits of the process's idle connections may be set at start-up.
TEST_F(TransportTest, KeepsNoMoreIdleConnectionsThanTheLimitSet) {
    limitIdleConnections(200, 2);
    std::promise<void> allAsked;
    auto asked = allAsked.get_future().share();
    std::atomic<int> requestsRead{0};
    constexpr int concurrent = 4;
    FakeServer backend([&](Peer& peer) {
        while (peer.readRequest()) {
            if (++requestsRead == concurrent) allAsked.set_value();
            if (asked.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
            peer.send(okResponse("hi"));
        }
    });
    std::vector<http::OutboundRequest> requests;
    for (int i = 0; i < concurrent; ++i) requests.push_back(request("GET", backend.url()));
    int fetched = 0;
    for (auto& r : requests) {
        boost::asio::co_spawn(
            context,
            [&]() -> boost::asio::awaitable<void> {
                auto result = co_await fetch(*transport, r);
                EXPECT_TRUE(result) << result.error().message();
                ++fetched;
            },
            boost::asio::detached);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fetched < concurrent && context.run_one_until(deadline) != 0) {
    }
    ASSERT_EQ(fetched, concurrent);
    EXPECT_EQ(backend.accepted(), concurrent);
    EXPECT_EQ(idleConnectionCount(), 2);
    limitIdleConnections(200, 50);
}

// Keeps the status code and the Link value of each interim answer, copied into a string of its
// own. An answer without Link is recorded with an empty value.
struct RecordingSink : http::InformationalSink {
    boost::asio::awaitable<void> informational(int code, const http::HeaderMap& headers) override {
        seen.emplace_back(code, std::string(headers.get("Link")));
        co_return;
    }
    std::vector<std::pair<int, std::string>> seen;
};

TEST_F(TransportTest, InformationalAnswersReachTheSinkBeforeTheFinalOne) {
    FakeServer backend(
        answerEvery("HTTP/1.1 100 Continue\r\n\r\n"
                    "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" +
                    okResponse("done")));
    RecordingSink sink;
    auto r = request("POST", backend.url());
    r.body = "data";
    r.informational = &sink;
    auto fetched = run(r);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, "done");
    EXPECT_THAT(sink.seen, ElementsAre(Pair(100, ""), Pair(103, "</style.css>; rel=preload")));
}

// What follows the 101 head belongs to the new protocol: it is handed over
// with the connection, never read as a body.
TEST_F(TransportTest, AfterASwitchTheConnectionIsHandedOverWithWhatFollowedTheHead) {
    FakeServer backend(answerEvery("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nfirst frame"));
    http::OutboundRequest r{.method = "GET", .url = *http::parseUrl(backend.url()), .upgrade = "websocket"};
    r.host = r.url.host;
    r.headers.add("Connection", "Upgrade");
    r.headers.add("Upgrade", "websocket");
    auto answer = runToEnd(context, forward::send(*transport, r));
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ((*answer)->status, 101);
    auto backendEnd = (*answer)->takeTunnelEnd();
    ASSERT_TRUE(backendEnd);
    if (backendEnd->early.size() < 11) {  // the rest arrived later than the head
        char more[64];
        auto read = runToEnd(context, backendEnd->readSome(more));
        ASSERT_TRUE(read);
        backendEnd->early.append(more, *read);
    }
    EXPECT_EQ(backendEnd->early, "first frame");
    EXPECT_THAT(backend.requests().at(0), Not(HasSubstr("Accept-Encoding")));
}

TEST_F(TransportTest, SwitchingProtocolsIsTheFinalAnswerAndEndsTheConnection) {
    FakeServer backend(
        answerEvery("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
        auto fetched = get(backend.url());
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(fetched->status, 101);
        EXPECT_EQ(fetched->body, "");
    }
    EXPECT_EQ(backend.accepted(), 2);
}

TEST_F(TransportTest, RefusedPortIsATransportFailure) {
    const int port = junction::testing::freePort();
    auto fetched = get("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST_F(TransportTest, ClientGoingAwayAbortsTheExchange) {
    http::ClientGone clientGone;
    // The handler posts the signal to the context instead of firing it directly, so that it runs
    // where the exchange runs.
    FakeServer backend([&](Peer& peer) {
        // Never answers; the client leaves once the request has arrived.
        if (peer.readRequest()) boost::asio::post(context, [&] { clientGone.fire(); });
        // Holds the connection open until the transport drops it. Otherwise the exchange could end
        // with a closed connection instead of the cancellation.
        peer.readRequest();
    });
    auto r = request("GET", backend.url());
    r.clientGone = &clientGone;
    auto fetched = run(r);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "context canceled");

    auto again = run(r);  // a request whose client already left goes nowhere
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "context canceled");
    EXPECT_EQ(backend.accepted(), 1);
}

// The answer timeout bounds the wait from the request's end to the first
// head of the answer, an informational one included; nothing after it.
TEST_F(TransportTest, AnswerTimeoutBoundsTheWaitForTheFirstHeadOnly) {
    using namespace std::chrono_literals;
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::chrono::seconds bound;
        std::vector<std::pair<std::chrono::milliseconds, std::string>> answer;  // each piece after its pause
        bool timesOut;
        std::string body;
    };
    const std::vector<Case> cases{
        {"never answered", 1s, {}, true, ""},
        {"head late but in time", 1s, {{300ms, okResponse("late")}}, false, "late"},
        {"body stalls past the bound",
         1s,
         {{0ms, chunkedHead + "5\r\nfirst\r\n"}, {1500ms, "4\r\nlast\r\n0\r\n\r\n"}},
         false,
         "firstlast"},
        {"informational head in time",
         1s,
         {{0ms, "HTTP/1.1 103 Early Hints\r\n\r\n"}, {1500ms, okResponse("final")}},
         false,
         "final"},
        {"bound past what the clock counts", std::chrono::seconds::max(), {{300ms, okResponse("late")}}, false, "late"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> closedByTransport{false};
        FakeServer backend([&](Peer& peer) {
            if (!peer.readRequest()) return;
            for (const auto& [pause, bytes] : c.answer) {
                std::this_thread::sleep_for(pause);
                peer.send(bytes);
            }
            if (c.answer.empty()) closedByTransport = !peer.readRequest();
        });
        auto r = request("GET", backend.url());
        r.answerTimeout = c.bound;
        const auto started = std::chrono::steady_clock::now();
        auto fetched = run(r);
        const auto waited = std::chrono::steady_clock::now() - started;
        if (c.timesOut) {
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().message(), "timed out after 1s waiting for the answer");
            EXPECT_GE(waited, 1s);
            EXPECT_LT(waited, 3s);
            for (int i = 0; i < 200 && !closedByTransport; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(closedByTransport);
        } else {
            ASSERT_TRUE(fetched) << fetched.error().message();
            EXPECT_EQ(fetched->body, c.body);
        }
    }
}

// On a connection that served before, a request the backend took but did
// not answer in time is not sent again, as a lost one would be.
TEST_F(TransportTest, ARequestThatTimedOutIsNotSentAgain) {
    FakeServer backend([](Peer& peer) {
        if (peer.readRequest()) peer.send(okResponse("first"));
        while (peer.readRequest()) {
        }
    });
    ASSERT_TRUE(get(backend.url()));
    auto r = request("GET", backend.url());
    r.answerTimeout = std::chrono::seconds(1);
    auto fetched = run(r);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "timed out after 1s waiting for the answer");
    EXPECT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(backend.accepted(), 1);
}

TEST_F(TransportTest, RefusedHeaderFailsWithoutContactingTheBackend) {
    FakeServer backend(answerEvery(okResponse("")));
    // A space is not allowed in a field name, and a line break in a value would start a header
    // line of its own. Both are refused before dialing, so accepted() stays at 0.
    for (auto [name, value] : {std::pair{"X Bad", "v"}, std::pair{"X-Split", "a\r\nInjected: 1"}}) {
        auto r = request("GET", backend.url());
        r.headers.add(name, value);
        auto fetched = run(r);
        ASSERT_FALSE(fetched);
        EXPECT_THAT(fetched.error().message(), StartsWith("invalid header field"));
    }
    EXPECT_EQ(backend.accepted(), 0);
}

TEST_F(TransportTest, GzipIsAskedForAndUndoneOnlyWhenTheClientLeftEncodingOpen) {
    const std::string text(20000, 'z');
    FakeServer backend([&](Peer& peer) {
        while (auto received = peer.readRequest()) {
            // The backend compresses only when it sees this header line, so each answer also tells
            // whether gzip was asked for on the wire.
            if (received->find("\r\nAccept-Encoding: gzip\r\n") == std::string::npos) {
                peer.send(okResponse("plain"));
                continue;
            }
            auto compressed = gzipOf(text);
            peer.send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                      std::to_string(compressed.size()) + "\r\n\r\n" + compressed);
        }
    });
    struct Case {
        std::string name;
        std::string method;
        std::pair<std::string, std::string> header;
        std::string body;
        bool decompressed;
        bool keepsEncoding;
    };
    // Only the first case has the transport ask for gzip by itself and unpack the answer. A client
    // that asked for gzip gets the compressed bytes untouched. With a Range or for HEAD nothing is
    // asked for, so the backend takes its plain branch.
    const std::vector<Case> cases{
        {"left open", "GET", {}, text, true, false},
        {"client asks gzip itself", "GET", {"Accept-Encoding", "gzip"}, gzipOf(text), false, true},
        {"range", "GET", {"Range", "bytes=0-1"}, "plain", false, false},
        {"head", "HEAD", {}, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(c.method, backend.url());
        if (!c.header.first.empty()) r.headers.add(c.header.first, c.header.second);
        auto fetched = run(r);
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(fetched->body, c.body);
        EXPECT_EQ(fetched->headers.has("Content-Encoding"), c.keepsEncoding);
        // The stated length counted compressed bytes. After unpacking it would be wrong, so the
        // header is removed and the length becomes unknown.
        if (c.decompressed) {
            EXPECT_FALSE(fetched->headers.has("Content-Length"));
            EXPECT_EQ(fetched->contentLength, -1);
            EXPECT_GT(fetched->pieces.size(), 1u);  // inflated piece by piece
        }
    }
}

TEST_F(TransportTest, CorruptGzipBodyIsAReadError) {
    // The body is exactly the 8 bytes stated, so the framing is in order and the error can come
    // only from unpacking.
    FakeServer backend(answerEvery("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip"));
    auto fetched = get(backend.url());
    ASSERT_FALSE(fetched);
    EXPECT_THAT(fetched.error().message(), StartsWith("gzip: "));
}

// Does without the fixture because the context has to be destroyed before the transport, the
// reverse of the fixture's order.
TEST(TransportLifetime, TransportMayOutliveTheWorkersItServed) {
    FakeServer backend(answerEvery(okResponse("x")));
    auto transport = *newTransport({});
    {
        boost::asio::io_context context;
        http::OutboundRequest r{.method = "GET", .url = *http::parseUrl(backend.url())};
        r.host = r.url.host;
        ASSERT_TRUE(runToEnd(context, fetch(*transport, r)));
    }  // the worker's idle connection goes with its io_context
    transport.reset();
}

}  // namespace
}  // namespace junction::outbound
