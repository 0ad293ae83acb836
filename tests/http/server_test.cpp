// The server on a loopback port, spoken to in raw bytes: framing of requests
// and responses, keep-alive, the replies the server gives on its own, and
// the client-departure signal.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/loopback_client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends the coroutine on a timer instead of blocking its thread, so a handler that waits here
// leaves its worker free to serve other connections.
asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// As the relay writes: at once when the writer can, else by awaiting it;
// a writer that declines must have done nothing yet.
asio::awaitable<void> write(ResponseWriter& w, std::string_view bytes) {
    // An empty result means the writer declined, not that the write failed, so it is tested before
    // the value inside. The value tells success from failure, and a false one fails the running
    // test from within the handler.
    auto written = w.writeAtOnce(bytes);
    if (!written) written = co_await w.write(bytes);
    EXPECT_TRUE(*written);
}
// Same pattern as write: the status is awaited only when the writer could not take it at once.
asio::awaitable<void> writeHeader(ResponseWriter& w, int code) {
    if (!w.writeHeaderAtOnce(code)) co_await w.writeHeader(code);
}

// Handlers named by path; what they observe goes into the fixture's records.
class ServerTest : public ::testing::Test {
protected:
    // Builds one server for the whole suite. The body limit and the routes are in place before the
    // workers start, so no request can meet a half-filled router. If binding fails, the assertion
    // leaves this function early and nothing is started.
    static void SetUpTestSuite() {
        workers = new Workers(2);
        workers->limitBodies(maxBodySize);
        router = new Router;
        router->handle("/", [](ResponseWriter& w, Request& r) { return describe(w, r); });
        router->handle("/exact", [](ResponseWriter& w, Request&) { return write(w, "exact"); });
        router->handle("/sub/", [](ResponseWriter& w, Request&) { return write(w, "subtree"); });
        router->handle("/sub/deeper/", [](ResponseWriter& w, Request&) { return write(w, "deeper subtree"); });
        router->handle("/echo", echo);
        router->handle("/empty", [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; });
        router->handle("/early-hints", earlyHints);
        router->handle("/trailers", trailers);
        router->handle("/stream", streamPieces);
        router->handle("/declared-length", declaredLength);
        router->handle("/short-length", shortLength);
        router->handle("/large", large);
        router->handle("/abort", abortAfterSomeBytes);
        router->handle("/watch", watchDeparture);
        auto bound = bindFreeLoopbackPort(*workers);
        ASSERT_TRUE(bound) << bound.error().message();
        // Ownership passes from the smart pointer to the static raw pointer, so TearDownTestSuite
        // has to delete it.
        server = bound->release();
        // The handler captures nothing and reaches the router through the static pointer, so the
        // router must outlive the serving of requests.
        server->start([](ResponseWriter& w, Request& r) { return router->serve(w, r); },
                      [](const Error& e) { ADD_FAILURE() << e.message(); });
        workers->start();
    }
    // The order matters: the listening socket was made with the workers and goes before them, and
    // the router goes last because handlers running on the workers look routes up in it.
    static void TearDownTestSuite() {
        delete server;
        delete workers;
        delete router;
    }

    // Puts what the server parsed on one line, so a test can check method, target, host and
    // version with a single comparison. The version is a number: 11 for HTTP/1.1 and 10 for
    // HTTP/1.0.
    static asio::awaitable<void> describe(ResponseWriter& w, Request& r) {
        co_await write(w, r.method + " path=" + r.path + " raw=" + r.rawPath + " query=" + r.rawQuery +
                              " host=" + r.host + " version=" + std::to_string(r.version));
    }
    static asio::awaitable<void> echo(ResponseWriter& w, Request& r) {
        // Counted before the body is read, so that even a request whose body then fails shows up
        // as having reached a handler.
        ++echoCalls;
        if (!co_await r.body.receiveAll())
            co_return co_await bodyFailureReply(w, r.body, "failed to read request body");
        auto body = r.body.whole();
        EXPECT_TRUE(body);
        std::string answer = "body=" + std::string(body.value_or(""));
        // With its length stated, a reply of several megabytes isn't sent in chunks as the one
        // from /large is, and tests can look for the whole body right after the head.
        w.header().set("Content-Length", std::to_string(answer.size()));
        co_await write(w, answer);
    }
    // Link belongs to the 103 alone: the test expects the final head without it, so fields sent
    // with an informational status must not carry over to the next one. X-Final is therefore set
    // after the 103 has been written.
    static asio::awaitable<void> earlyHints(ResponseWriter& w, Request&) {
        w.header().set("Link", "</style.css>; rel=preload");
        co_await writeHeader(w, 103);
        w.header().set("X-Final", "yes");
        co_await writeHeader(w, 200);
        co_await writeHeader(w, 500);  // ignored: the status is chosen
        co_await write(w, "done");
    }
    static asio::awaitable<void> trailers(ResponseWriter& w, Request&) {
        w.header().set("Trailer", "X-Checksum");
        co_await write(w, "first ");
        // The flush ends the first chunk here. Without it both pieces could share one chunk, and
        // the test expects two of six bytes each.
        EXPECT_TRUE(co_await w.flush());
        co_await write(w, "second");
        // The trailer's value is set after the body has been written, but its name had to be
        // declared in the Trailer field before the first write, while the head was still open.
        w.setTrailer("X-Checksum", "abc");
    }
    // A piece buffered, one written and flushed with it, and a last one once
    // the client has read those two (or two seconds have passed).
    static asio::awaitable<void> streamPieces(ResponseWriter& w, Request&) {
        co_await write(w, "first ");
        EXPECT_TRUE(co_await w.writeAndFlush("second"));
        // Forty sleeps of 50ms make up the two seconds. The limit keeps a server that holds the
        // pieces back from hanging the test.
        for (int i = 0; i < 40 && !piecesRead; ++i) co_await sleepFor(50ms);
        // Stored before the last piece is written, so the value is settled by the time the client
        // has read to the end and the test looks at it. It stays false if the wait ran out.
        readBeforeTheEnd = piecesRead.load();
        EXPECT_TRUE(co_await w.writeAndFlush("third"));
    }
    static asio::awaitable<void> declaredLength(ResponseWriter& w, Request&) {
        w.header().set("Content-Length", "6000");
        co_await write(w, std::string(5000, 'a'));
        co_await write(w, std::string(1000, 'b'));
        // 5000 and 1000 bytes use up the 6000 declared, so one byte more must be refused. The
        // refusal must not spoil the response or the connection: ResponseFraming reads exactly
        // 6000 bytes and then sends its next request on the same connection.
        auto tooMuch = co_await w.write("c");
        EXPECT_FALSE(tooMuch);
    }
    static asio::awaitable<void> shortLength(ResponseWriter& w, Request&) {
        w.header().set("Content-Length", "10");
        co_await write(w, "12345");
    }
    // Writes 9000 bytes, 3000 each of x, y and z, with no declared length. The different letters
    // show in the output where one write ends and the next begins.
    static asio::awaitable<void> large(ResponseWriter& w, Request&) {
        for (int i = 0; i < 3; ++i) co_await write(w, std::string(3000, static_cast<char>('x' + i)));
    }
    static asio::awaitable<void> abortAfterSomeBytes(ResponseWriter& w, Request&) {
        co_await write(w, std::string(5000, 'p'));
        // Flushed so that the head and the 5000 bytes have left before the abort; the test expects
        // to receive them in full.
        EXPECT_TRUE(co_await w.flush());
        w.abort();
        EXPECT_FALSE(co_await w.write("more"));
    }
    // Waits (at most two seconds) for the client to go, and reports whether it did.
    static asio::awaitable<void> watchDeparture(ResponseWriter& w, Request& r) {
        // Raised before the waiting starts, so the test can tell that the handler is running
        // before it sends anything further.
        ++watchCalls;
        for (int i = 0; i < 40 && !r.clientGone->fired(); ++i) co_await sleepFor(50ms);
        bool gone = r.clientGone->fired();
        {
            // Handlers run on worker threads while the test thread takes the records, so both
            // sides hold this mutex. The block releases it before the coroutine suspends in the
            // write below.
            std::lock_guard lock(departureMutex);
            departures.push_back(gone);
        }
        // The reply follows the record, so a client that has read its answer can rely on its
        // departure entry being there.
        co_await write(w, gone ? "gone" : "present");
    }
    // Leaves an empty list behind, so each record is handed out once. Calling it before a test
    // starts also drops whatever earlier requests left.
    static std::vector<bool> takeDepartures() {
        std::lock_guard lock(departureMutex);
        return std::exchange(departures, {});
    }

    static std::uint16_t port() { return server->port(); }

    // 4 MiB, or 4194304 bytes. A body of exactly this size is within the limit; the limit test
    // states one byte more.
    static constexpr std::uint64_t maxBodySize = 4 << 20;

    // Static because GoogleTest makes a new fixture object for each test, while the server and its
    // handlers last for the whole suite.
    static inline Workers* workers;
    static inline Router* router;
    static inline ListeningSocket* server;
    // The counters and flags are atomic because handlers change or read them on worker threads
    // while the test thread does the same.
    static inline std::atomic<int> echoCalls{0};
    static inline std::atomic<int> watchCalls{0};
    static inline std::atomic<bool> piecesRead{false};
    static inline std::atomic<bool> readBeforeTheEnd{false};
    static inline std::mutex departureMutex;
    static inline std::vector<bool> departures;
};

TEST_F(ServerTest, KeepAliveServesPipelinedRequestsInOrder) {
    RawClient client(port());
    // Both requests go out in one send, so the second is already waiting while the first is
    // handled. The different paths and hosts show that the answers come back in the order asked.
    client.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two?x=1 HTTP/1.1\r\nHost: b\r\n\r\n");
    auto first = client.readResponse();
    auto second = client.readResponse();
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_TRUE(first.ends_with("GET path=/one raw= query= host=a version=11")) << first;
    EXPECT_TRUE(second.ends_with("GET path=/two raw= query=x=1 host=b version=11")) << second;
    // Sent only after both answers were read, which shows that the connection also survives an
    // idle moment between requests.
    client.send("GET /three HTTP/1.1\r\nHost: c\r\n\r\n");
    EXPECT_TRUE(client.readResponse().ends_with("host=c version=11"));
    client.send("GET /four HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n");
    auto last = client.readResponse();
    EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerTest, RequestTargetIsDecodedAndKeepsItsRawForm) {
    RawClient client(port());
    // In the first target %2F and %20 are decoded for the path, the raw form is kept beside it,
    // and the query stays as sent. The second names a host of its own, other:81, which takes
    // precedence over the Host field.
    client.send("GET /a%2Fb%20c?q=%2F HTTP/1.1\r\nHost: h\r\n\r\nGET http://other:81/p?z HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(client.readResponse().ends_with("path=/a/b c raw=/a%2Fb%20c query=q=%2F host=h version=11"));
    EXPECT_TRUE(client.readResponse().ends_with("path=/p raw= query=z host=other:81 version=11"));
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
    RawClient keeping(port());
    keeping.send("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto kept = keeping.readResponse();
    EXPECT_NE(kept.find("Connection: keep-alive\r\n"), std::string::npos) << kept;
    EXPECT_TRUE(kept.ends_with("version=10"));
    // This time keep-alive isn't asked for, so the same connection that was kept open after the
    // first answer must close after the second.
    keeping.send("GET /k2 HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(keeping.readResponse().ends_with("path=/k2 raw= query= host= version=10"));
    EXPECT_TRUE(keeping.closedByServer());

    // A body of unknown length ends where the connection does.
    RawClient streaming(port());
    streaming.send("GET /large HTTP/1.0\r\n\r\n");
    auto response = streaming.readToEnd();
    // Neither framing field may appear: HTTP/1.0 knows no chunked coding, and the length isn't
    // known when the head goes out. The three runs of letters must then follow the head with no
    // chunk sizes between them.
    EXPECT_EQ(response.find("Transfer-Encoding"), std::string::npos) << response.substr(0, 200);
    EXPECT_EQ(response.find("Content-Length"), std::string::npos);
    EXPECT_TRUE(
        response.ends_with("\r\n\r\n" + std::string(3000, 'x') + std::string(3000, 'y') + std::string(3000, 'z')));
}

TEST_F(ServerTest, RequestBodiesArriveWhicheverTheFraming) {
    RawClient client(port());
    client.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n");
    // The chunk extension and the trailer must not end up in the body. They must also be read to
    // their end, or the next request on this connection would start in the middle of them.
    client.send("2;ext=1\r\nlo\r\n0\r\nX-Trailer: t\r\n\r\n");
    EXPECT_TRUE(client.readResponse().ends_with("body=hello"));
    client.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nworld");
    EXPECT_TRUE(client.readResponse().ends_with("body=world"));
    // A body the handler never reads is skipped before the next request.
    client.send("POST /unread HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\nignored");
    // If any of the seven unread bytes were left over, they would run into this request line and
    // the second answer would be wrong.
    client.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(client.readResponse().ends_with("POST path=/unread raw= query= host=h version=11"));
    EXPECT_TRUE(client.readResponse().ends_with("GET path=/after raw= query= host=h version=11"));
}

// A chunked body is read whatever pieces it arrives in. One split, the last
// chunk's line and one byte more, trips a wrong assertion in Beast's parser:
// builds with assertions on (Debug) abort there; the shipped build reads on.
TEST_F(ServerTest, ChunkedBodyArrivingByteByByteIsRead) {
    RawClient client(port());
    // Two chunked requests are sent back to back, so the first parse has to stop exactly at its
    // own last byte. One byte too many or too few would break the second request.
    client.sendByteByByte(
        "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;x=y\r\nabc\r\n0\r\nX-Check: 1\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_TRUE(client.readResponse().ends_with("body=abc"));
    EXPECT_TRUE(client.readResponse().ends_with("body=de"));
}

// Bodies past 1 MiB are kept on disk; they arrive all the same.
TEST_F(ServerTest, LargeBodiesArriveWhole) {
    std::string body(3 << 20, 'b');
    // Places a changing letter every 4099 bytes: an a at 0, an r at 4099 since 4099 % 26 is 17,
    // and so on. A part lost, repeated or moved then changes the body, which a run of equal
    // letters could hide.
    for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
    RawClient client(port());
    client.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(client.readResponse().ends_with("\r\n\r\nbody=" + body));
    std::string chunked = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 100000) {
        auto piece = body.substr(at, 100000);
        chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    client.send(chunked + "0\r\n\r\n");
    EXPECT_TRUE(client.readResponse().ends_with("\r\n\r\nbody=" + body));
}

// A body of a stated length is read into the memory that keeps it, or
// kept in the read buffer it came in: it arrives whole however its bytes
// fall into reads, and the request after it is read as sent.
TEST_F(ServerTest, StatedLengthBodiesArriveWholeHoweverTheirBytesFallIntoReads) {
    struct Case {
        std::string name;
        std::size_t size;
        std::size_t withHead;  // body bytes sent with the head; the rest a moment later, with the next request
    };
    // The sizes step over the points where handling may change: a body entirely in the first read,
    // none of it there, a part of it, one larger than a read buffer, and one on either side of 1
    // MiB, 1048576 and 1048577 bytes.
    for (const auto& c : std::vector<Case>{
             {"with its head", 16384, 16384},
             {"after its head", 16384, 0},
             {"partly with its head", 16384, 100},
             {"larger than a read buffer", 200000, 200000},
             {"at the memory limit", 1 << 20, 1000},
             {"past the memory limit", (1 << 20) + 1, 1000},
         }) {
        SCOPED_TRACE(c.name);
        std::string body(c.size, 'b');
        for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
        const std::string head = fmt::format("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", c.size);
        const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
        RawClient client(port());
        client.send(head + body.substr(0, c.withHead));
        // The pause lets the server read the first piece by itself. Without it the two sends could
        // arrive as one and the chosen split would go untested.
        std::this_thread::sleep_for(20ms);
        client.send(body.substr(c.withHead) + next);
        EXPECT_TRUE(client.readResponse().ends_with("\r\n\r\nbody=" + body));
        EXPECT_TRUE(client.readResponse().ends_with("GET path=/next raw= query= host=h version=11"));

        // Head, body and the next request in one piece.
        client.send(head + body + next);
        EXPECT_TRUE(client.readResponse().ends_with("\r\n\r\nbody=" + body));
        EXPECT_TRUE(client.readResponse().ends_with("GET path=/next raw= query= host=h version=11"));
    }
}

TEST_F(ServerTest, BodiesPastTheLimitGet413AndTheConnectionCloses) {
    struct Case {
        std::string name, request;
    };
    std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, 'c'));
    std::string chunks;
    // The condition includes the limit itself, so the loop runs for 0 to 4 MiB and adds five
    // chunks of 1 MiB. That makes 5 MiB in total, and the limit is crossed while the body is being
    // read.
    for (std::uint64_t sent = 0; sent <= maxBodySize; sent += 1 << 20) chunks += chunk;
    for (const auto& c : std::vector<Case>{
             // Refused on its stated length, before a byte of it is read (none is sent here).
             {"stated", fmt::format("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", maxBodySize + 1)},
             {"chunked", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n"},
         }) {
        SCOPED_TRACE(c.name);
        RawClient client(port());
        client.send(c.request);
        // Reading to the end returns once the server closes, so this also checks the closing that
        // the Connection field announces.
        auto response = client.readToEnd();
        EXPECT_TRUE(response.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << response.substr(0, 200);
        EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
        EXPECT_TRUE(response.ends_with("\r\n\r\nrequest body too large\n"));
    }
}

TEST_F(ServerTest, BodyCutShortIsAReadError) {
    RawClient client(port());
    client.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly a part");
    // Only 11 of the 100 stated bytes were sent. Ending the sending side tells the server that no
    // more will come, while the client can still read the reply.
    client.stopSending();
    auto response = client.readToEnd();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 400 Bad Request\r\n")) << response;
    EXPECT_TRUE(response.ends_with("failed to read request body\n"));
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    RawClient client(port());
    client.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The body is held back until the interim answer has come. The server sends that answer when
    // echo starts to read, so a server that waited for the body first would leave both sides
    // stuck.
    EXPECT_EQ(client.readThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("data");
    EXPECT_TRUE(client.readResponse().ends_with("body=data"));

    // The handler did not read: no 100, and the body never sent cannot
    // be skipped, so the connection ends with the response.
    client.send("POST /unread HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto response = client.readResponse();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerTest, RequestHeadOverOneMebibyteIsRefused) {
    RawClient client(port());
    // The field value alone fills 1 MiB, so the request line and the field names push the head
    // over the limit.
    client.send("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n");
    auto response = client.readToEnd();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << response.substr(0, 100);
    EXPECT_TRUE(response.ends_with("\r\n\r\n431 Request Header Fields Too Large"));
}

TEST_F(ServerTest, AsteriskTargetIsAnsweredByTheServer) {
    RawClient options(port());
    options.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    // An empty body shows that the server answered by itself: the handler at / would have
    // described the request.
    EXPECT_EQ(options.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

    // Needs a connection of its own, since the refusal closes it. Any method but OPTIONS would be
    // out of place with this target; GET stands for them here.
    RawClient other(port());
    other.send("GET * HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(other.readToEnd(), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(ServerTest, MalformedOrAmbiguousRequestsAreRefusedAndNeverHandled) {
    // The version and body have defaults, so most rows give just a name and the fields. The
    // HTTP/1.0 row sets both and leaves out Host, which that version doesn't require, so the
    // chunked coding alone is left to cause its refusal.
    struct Case {
        const char* name;
        std::string fields;
        const char* version = "HTTP/1.1";
        std::string body = "hello";
    };
    // The first rows make it unclear where the body ends, and a reader that guessed could take
    // body bytes for the next request. The later rows leave the host missing, doubled or
    // malformed.
    const Case cases[] = {
        {"length and chunked", "Host: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
        {"chunked and length", "Host: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
        {"differing lengths", "Host: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n"},
        {"differing lengths in one field", "Host: h\r\nContent-Length: 5, 6\r\n"},
        {"unknown coding", "Host: h\r\nTransfer-Encoding: gzip\r\n"},
        {"coding before chunked", "Host: h\r\nTransfer-Encoding: gzip, chunked\r\n"},
        {"coding beside length", "Host: h\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n"},
        {"chunked twice", "Host: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
        {"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", "HTTP/1.0", "5\r\nhello\r\n0\r\n\r\n"},
        {"invalid length", "Host: h\r\nContent-Length: 5x\r\n"},
        {"missing host", "X-No-Host: 1\r\n"},
        {"two hosts", "Host: a\r\nHost: b\r\n"},
        {"two hosts, same value, other spelling", "Host: a\r\nhOST: a\r\n"},
        {"host with a space", "Host: a b\r\n"},
        {"host with a path", "Host: a/b\r\n"},
        {"host with user information", "Host: u@a\r\n"},
        {"host with a letter in the port", "Host: a:8o\r\n"},
        {"host with two colons", "Host: a:1:2\r\n"},
        {"unclosed IP literal", "Host: [::1\r\n"},
        {"empty IP literal", "Host: []\r\n"},
        {"host with a bad escape", "Host: a%zz\r\n"},
        {"host not in ASCII", "Host: caf\xC3\xA9.example\r\n"},
    };
    // Taken before the loop and compared after it: the requests are aimed at /echo, so an
    // unchanged count shows that none of them reached the handler.
    int callsBefore = echoCalls;
    for (const auto& [name, fields, version, body] : cases) {
        RawClient client(port());
        // Each row's fields already end in a line break, so the one added here makes the empty
        // line that closes the head.
        client.send(std::string("POST /echo ") + version + "\r\n" + fields + "\r\n" + body);
        auto response = client.readToEnd();
        EXPECT_TRUE(response.starts_with("HTTP/1.1 400 Bad Request\r\n")) << name << ": " << response;
        EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << name;
    }
    EXPECT_EQ(echoCalls, callsBefore);

    RawClient garbage(port());
    garbage.send("this is not http\r\n\r\n");
    EXPECT_TRUE(garbage.readToEnd().starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(ServerTest, HostValuesOfEveryValidFormAreServed) {
    for (std::string host : {"example.com", "example.com:8080", "127.0.0.1:80", "[::1]:8080", "[fe80::1%25eth0]",
                             "under_score.example", "a%41b", "h:", ""}) {
        RawClient client(port());
        client.send("GET /p HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        auto response = client.readToEnd();
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << host << ": " << response;
        // The host must come through exactly as sent, escapes included: a%41b isn't turned into
        // aAb. The spaces around it keep a longer or shorter value from matching.
        EXPECT_NE(response.find(" host=" + host + " "), std::string::npos) << host << ": " << response;
    }
    // HTTP/1.0 needs none.
    RawClient client(port());
    client.send("GET /p HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.readToEnd().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, UncleanPathsAreRedirectedToTheirCleanForm) {
    // The query is carried over to the new location, while the path is decoded before it is
    // cleaned: %20 goes away with its segment, and z%2Fw becomes z/w.
    const std::pair<std::string, std::string> cases[] = {
        {"//x", "/x"},        {"/a/../b?q=1", "/b?q=1"}, {"/a/./c/", "/a/c/"},
        {"/a//b//", "/a/b/"}, {"/../..", "/"},           {"/x%20y/../z%2Fw", "/z/w"},
    };
    RawClient client(port());
    for (const auto& [target, location] : cases) {
        client.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        auto response = client.readResponse();
        EXPECT_TRUE(response.starts_with("HTTP/1.1 301 Moved Permanently\r\n")) << target << ": " << response;
        EXPECT_NE(response.find("\r\nLocation: " + location + "\r\n"), std::string::npos) << target << ": " << response;
    }
}

TEST_F(ServerTest, LongestPatternWinsAndUnknownPathsGet404) {
    // A pattern ending in a slash covers what lies below it, and the longest match wins, so
    // /sub/deeper/x doesn't go to /sub/. A pattern without one matches only itself: /exactly, and
    // /sub without its slash, fall to the handler at /.
    const std::pair<std::string, std::string> cases[] = {
        {"/exact", "exact"},
        {"/sub/", "subtree"},
        {"/sub/x", "subtree"},
        {"/sub/deeper/x", "deeper subtree"},
        {"/sub", "GET path=/sub raw= query= host=h version=11"},
        {"/exactly", "GET path=/exactly raw= query= host=h version=11"},
    };
    RawClient client(port());
    for (const auto& [path, body] : cases) {
        client.send("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
        auto response = client.readResponse();
        EXPECT_TRUE(response.ends_with("\r\n\r\n" + body)) << path << ": " << response;
    }
}

TEST_F(ServerTest, ResponseFraming) {
    RawClient client(port());
    client.send("GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
    // The handler writes nothing and sets no status, so the server supplies the 200 and a length
    // of zero.
    EXPECT_EQ(client.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

    client.send("GET /exact HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.readResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nexact");

    // The length a GET would have, without the body.
    client.send("HEAD /exact HTTP/1.1\r\nHost: h\r\n\r\n");
    // Read up to the end of the head, because the stated five bytes never follow and waiting for
    // them would hang. The next request would also show any stray body bytes.
    EXPECT_EQ(client.readThrough("\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");

    client.send("GET /declared-length HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.readResponse(),
              "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n" + std::string(5000, 'a') + std::string(1000, 'b'));

    // No length is declared and 9000 bytes are too many to hold back, so the body goes out in
    // chunks. The first two writes leave together as 6000 bytes, hex 1770, and the third follows
    // as 3000, hex bb8.
    client.send("GET /large HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    auto chunked = client.readToEnd();
    EXPECT_EQ(chunked,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
              "1770\r\n" +
                  std::string(3000, 'x') + std::string(3000, 'y') +
                  "\r\n"
                  "bb8\r\n" +
                  std::string(3000, 'z') + "\r\n0\r\n\r\n");
}

TEST_F(ServerTest, InformationalStatusGoesOutBeforeTheFinalOne) {
    RawClient client(port());
    client.send("GET /early-hints HTTP/1.1\r\nHost: h\r\n\r\n");
    // The 103 has no body, so it is read just to its empty line; the final response is then read
    // as a separate one. Its 200 also shows that the later 500 was ignored.
    EXPECT_EQ(client.readThrough("\r\n\r\n"), "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
    EXPECT_EQ(client.readResponse(), "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 4\r\n\r\ndone");
}

TEST_F(ServerTest, ChunkedResponseCarriesDeclaredTrailers) {
    RawClient client(port());
    client.send("GET /trailers HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Matches the raw bytes: one chunk per flushed piece, then the zero chunk, then the trailer
    // field before the closing empty line.
    EXPECT_EQ(client.readToEnd(),
              "HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
              "6\r\nfirst \r\n6\r\nsecond\r\n0\r\nX-Checksum: abc\r\n\r\n");
}

TEST_F(ServerTest, PiecesWrittenAndFlushedLeaveAtOnceWithWhatWasBuffered) {
    RawClient client(port());
    client.send("GET /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The chunk size c is 12, the six bytes of the buffered piece and the six flushed with it, so
    // both share one chunk.
    EXPECT_EQ(client.readThrough("second\r\n"),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nc\r\nfirst second\r\n");
    // Set only after the second piece has been read. The handler is still waiting for it, which
    // shows that the pieces left before the response was complete.
    piecesRead = true;
    EXPECT_EQ(client.readToEnd(), "5\r\nthird\r\n0\r\n\r\n");
    EXPECT_TRUE(readBeforeTheEnd);

    // The flag is still set, so the handler doesn't wait this time. For HEAD the flush sends the
    // head before any length is known, so it states none, and no pieces follow.
    RawClient head(port());
    head.send("HEAD /stream HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.readToEnd(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
}

TEST_F(ServerTest, ResponseShortOfItsLengthClosesTheConnection) {
    RawClient client(port());
    client.send("GET /short-length HTTP/1.1\r\nHost: h\r\n\r\n");
    // The request didn't ask for a close, and the head doesn't announce one. Closing is the only
    // way left to tell the client that the other five of the ten bytes won't come.
    EXPECT_EQ(client.readToEnd(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
}

TEST_F(ServerTest, AbortCutsTheResponseShort) {
    RawClient client(port());
    client.send("GET /abort HTTP/1.1\r\nHost: h\r\n\r\n");
    auto response = client.readToEnd();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n"))
        << response.substr(0, 80);
    // The size 1388 is hex for 5000. The bytes end with that chunk and no zero chunk follows, so
    // the client can tell a cut response from a finished one.
    EXPECT_TRUE(response.ends_with(std::string(5000, 'p') + "\r\n"));
}

TEST_F(ServerTest, ClientDepartureIsSignalledButPipelinedRequestsAreNotDepartures) {
    // Clears old records, so the two gathered below come from this test alone.
    takeDepartures();
    int watchesBefore = watchCalls;
    {
        RawClient leaving(port());
        leaving.send("GET /watch HTTP/1.1\r\nHost: h\r\n\r\n");
        leaving.close();
    }
    RawClient pipelining(port());
    pipelining.send("GET /watch HTTP/1.1\r\nHost: h\r\n\r\n");
    // The next request arrives while both handlers wait.
    for (int i = 0; i < 500 && watchCalls < watchesBefore + 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(watchCalls, watchesBefore + 2);
    pipelining.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    // More bytes from the client must not count as its departure, so this handler waits out its
    // two seconds and reports it present.
    EXPECT_TRUE(pipelining.readResponse().ends_with("present"));
    EXPECT_TRUE(pipelining.readResponse().ends_with("path=/next raw= query= host=h version=11"));

    std::vector<bool> seen;
    // The two handlers finish at different times, so their records are gathered over several
    // rounds, for five seconds at most.
    for (int i = 0; i < 100 && seen.size() < 2; ++i) {
        std::this_thread::sleep_for(50ms);
        auto more = takeDepartures();
        seen.insert(seen.end(), more.begin(), more.end());
    }
    // Which handler ends first isn't fixed. Sorting puts false before true, so the check asks for
    // exactly one client that stayed and one that left.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST(ServerBind, SecondBindOfAPortFailsWithTheAddressInTheMessage) {
    Workers workers(1);
    auto first = bindFreeLoopbackPort(workers);
    ASSERT_TRUE(first) << first.error().message();
    // The first socket stays in scope and keeps holding its port, so binding the same address
    // again has to fail.
    auto address = "127.0.0.1:" + std::to_string((*first)->port());
    auto second = ListeningSocket::bind(workers, address);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "listen tcp " + address + ": bind: address already in use");
}

// A port the resolver would take another way (wrapped past 65535, 0 as any
// free port, a service name) never starts a listener elsewhere.
TEST(ServerBind, AddressesWithoutAValidPortAreRefused) {
    Workers workers(1);
    struct Case {
        std::string address, message;
    };
    for (const auto& [address, message] : {
             Case{"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
             Case{"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
             Case{"127.0.0.1:65536", "listen tcp: address 127.0.0.1:65536: invalid port"},
             Case{"127.0.0.1:0", "listen tcp: address 127.0.0.1:0: invalid port"},
             Case{"127.0.0.1:", "listen tcp: address 127.0.0.1:: invalid port"},
             Case{":http", "listen tcp: address :http: invalid port"},
             Case{"[::1]:-1", "listen tcp: address [::1]:-1: invalid port"},
             Case{"127.0.0.1:+80", "listen tcp: address 127.0.0.1:+80: invalid port"},
         }) {
        auto bound = ListeningSocket::bind(workers, address);
        // The streamed text is evaluated only when the assertion fails, that is when a socket was
        // bound, so the port is read from one that exists.
        ASSERT_FALSE(bound) << address << " was bound to port " << (*bound)->port();
        EXPECT_EQ(bound.error().message(), message);
    }
}

}  // namespace
}  // namespace junction::http
