// The server's side of a TLS connection over a real loopback socket, with a
// client of OpenSSL's own on the test's thread: code written for Asio's
// streams runs on it, records read ahead are served without a wait for the
// socket, an end of input is told with or without a close_notify, and
// writes arrive whole in as few records as their pieces allow.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/test_pki.hpp"
#include "http/tls_credentials.hpp"
#include "http/tls_loopback_client.hpp"
#include "http/tls_stream.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

using Serve = std::function<asio::awaitable<void>(TlsStream&)>;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(noThrow);
}

// Until the socket holds `bytes` bytes (two seconds at most).
asio::awaitable<void> waitForBytes(TlsStream& tls, std::size_t bytes) {
    for (int i = 0; i < 400 && tls.next_layer().available() < bytes; ++i) co_await sleepFor(5ms);
}

asio::awaitable<void> acceptAndServe(tcp::acceptor& acceptor, SSL_CTX* context, Serve serve) {
    auto [ec, socket] = co_await acceptor.async_accept(noThrow);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) co_return;
    TlsStream tls(std::move(socket), context);
    co_await serve(tls);
}

// One connection at a time: its server's side runs on an event loop of its
// own thread, its client on the test's.
class TlsStreamTest : public ::testing::Test {
protected:
    testing::TestPki pki;
    std::pair<std::string, std::string> site = pki.issue("site", "IP:127.0.0.1");
    std::shared_ptr<const TlsCredentials> credentials = TlsCredentials::load(site.first, site.second).value();
    asio::io_context context;
    tcp::acceptor acceptor{context, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    std::thread loop;

    ~TlsStreamTest() override { finish(); }

    // Serves the next connection with `serve`, which is handed the stream before its handshake.
    void serve(Serve serve) {
        context.restart();
        asio::co_spawn(context, acceptAndServe(acceptor, credentials->nativeHandle(), std::move(serve)),
                       [](std::exception_ptr error) {
                           try {
                               if (error) std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               ADD_FAILURE() << "server: " << e.what();
                           }
                       });
        loop = std::thread([this] { context.run_for(20s); });
    }
    TlsLoopbackClient connect() { return TlsLoopbackClient(acceptor.local_endpoint().port(), pki.caFile()); }
    // Waits for the server's side to end.
    void finish() {
        if (loop.joinable()) loop.join();
    }
};

TEST_F(TlsStreamTest, CodeWrittenForAsioStreamsRunsOnIt) {
    const std::string sent = pattern(100'000);  // several records
    std::string received, last;
    boost::system::error_code shutdownError;
    serve([&](TlsStream& tls) -> asio::awaitable<void> {
        co_await tls.async_handshake(asio::use_awaitable);
        received.resize(sent.size());
        co_await asio::async_read(tls, asio::buffer(received), asio::use_awaitable);
        const std::string prefix = "echo:";
        std::array<asio::const_buffer, 2> pieces{asio::buffer(prefix), asio::buffer(received)};
        co_await asio::async_write(tls, pieces, asio::use_awaitable);
        // A read into a sequence whose first buffer is empty fills the next.
        last.resize(16);
        std::array into{asio::mutable_buffer(), asio::buffer(last)};
        auto [ec, n] = co_await tls.async_read_some(into, noThrow);
        last.resize(n);
        std::tie(shutdownError) = co_await tls.async_shutdown(noThrow);
    });
    auto client = connect();
    client.send(sent);
    EXPECT_EQ(client.receive(sent.size() + 5), "echo:" + sent);
    client.send("last");
    EXPECT_EQ(client.receiveSome(), "") << "the server's close_notify";
    client.sendCloseNotify();
    finish();
    EXPECT_EQ(received, sent);
    EXPECT_EQ(last, "last");
    EXPECT_FALSE(shutdownError) << shutdownError.message();
}

// What OpenSSL read ahead of the record it handed out, and the rest of a
// record larger than the read, are there without the socket becoming
// readable: a wait for it would last until the client sends more.
TEST_F(TlsStreamTest, InputTakenOffTheSocketIsServedWithoutWaiting) {
    std::vector<std::string> reads;
    std::vector<bool> held;
    serve([&](TlsStream& tls) -> asio::awaitable<void> {
        co_await tls.handshake();
        // Two records of 5 and 6 bytes, 22 bytes of framing each.
        co_await waitForBytes(tls, 55);
        char buffer[64];
        for (int i = 0; i < 2; ++i) {
            auto [ec, n] = co_await tls.readSome(asio::buffer(buffer));
            reads.emplace_back(buffer, n);
            held.push_back(tls.holdsInput());
            EXPECT_EQ(tls.next_layer().available(), 0u) << "read ahead";
        }
        std::array more{asio::buffer(std::string_view("more"))};
        co_await tls.writeAll(more);
        for (int i = 0; i < 3; ++i) {
            auto [ec, n] = co_await tls.readSome(asio::buffer(buffer, 4));
            reads.emplace_back(buffer, n);
            held.push_back(tls.holdsInput());
        }
        std::array done{asio::buffer(std::string_view("done"))};
        co_await tls.writeAll(done);
    });
    auto client = connect();
    client.send("first");
    client.send("second");
    EXPECT_EQ(client.receive(4), "more");
    client.send("abcdefghij");
    EXPECT_EQ(client.receive(4), "done");
    finish();
    EXPECT_EQ(reads, (std::vector<std::string>{"first", "second", "abcd", "efgh", "ij"}));
    EXPECT_EQ(held, (std::vector<bool>{true, false, true, true, false}));
}

TEST_F(TlsStreamTest, AnEndOfInputIsToldWithOrWithoutACloseNotify) {
    struct Case {
        std::string name;
        std::function<void(TlsLoopbackClient&)> leave;
    };
    for (const auto& c : std::vector<Case>{
             {"close_notify, the connection left open", [](TlsLoopbackClient& client) { client.sendCloseNotify(); }},
             {"close_notify, then the connection closed",
              [](TlsLoopbackClient& client) {
                  client.sendCloseNotify();
                  client.close();
              }},
             {"closed without a close_notify", [](TlsLoopbackClient& client) { client.close(); }},
             {"reset", [](TlsLoopbackClient& client) {
                  linger abort{1, 0};
                  ::setsockopt(client.socket(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                  client.close();
              }}}) {
        std::string data;
        bool endedWithData = true, endedAfter = false;
        boost::system::error_code readError, shutdownError;
        serve([&](TlsStream& tls) -> asio::awaitable<void> {
            co_await tls.handshake();
            co_await tls.next_layer().async_wait(tcp::socket::wait_read, noThrow);
            // A record of data: the client is there, and the data is kept for the read.
            endedWithData = tls.inputEnded();
            char buffer[64];
            auto [ec, n] = co_await tls.readSome(asio::buffer(buffer));
            data.assign(buffer, n);
            std::array ok{asio::buffer(std::string_view("ok"))};
            co_await tls.writeAll(ok);
            co_await tls.next_layer().async_wait(tcp::socket::wait_read, noThrow);
            endedAfter = tls.inputEnded();
            std::tie(readError, n) = co_await tls.readSome(asio::buffer(buffer));
            std::tie(shutdownError, n) = co_await tls.shutdown();
        });
        {
            auto client = connect();
            client.send("data");
            EXPECT_EQ(client.receive(2), "ok") << c.name;
            c.leave(client);
            finish();
        }
        EXPECT_FALSE(endedWithData) << c.name;
        EXPECT_EQ(data, "data") << c.name;
        EXPECT_TRUE(endedAfter) << c.name;
        // OpenSSL may read on past a reset to the end of input that follows it.
        bool expected = readError == asio::error::eof || (c.name == "reset" && readError == asio::error::connection_reset);
        EXPECT_TRUE(expected) << c.name << ": " << readError.message();
        EXPECT_FALSE(shutdownError) << c.name << ": " << shutdownError.message();
    }
}

// Each record is a system call and framing of its own: pieces smaller than
// a record share one, so the client's first read (one record) shows where
// the first ends.
TEST_F(TlsStreamTest, WritesArriveWholeInAsFewRecordsAsTheirPiecesAllow) {
    struct Case {
        std::string name;
        std::vector<std::size_t> pieces;
        std::size_t firstRecord;
    };
    for (const auto& c : std::vector<Case>{
             {"a head and a small body", {200, 3000}, 3200},
             {"a head and a body longer than a record", {200, 40'000}, 16'384},
             {"small pieces among empty ones", {0, 5, 0, 0, 7, 1, 0}, 13},
             {"a piece of a record's size after a small one", {10, 16'384, 10}, 16'384},
             {"one piece the socket takes in many turns", {3 << 20}, 16'384},
         }) {
        std::string whole;
        for (auto size : c.pieces) whole += pattern(size);
        std::size_t written = 0;
        boost::system::error_code writeError;
        serve([&](TlsStream& tls) -> asio::awaitable<void> {
            co_await tls.handshake();
            // A small send buffer, so that the socket fills and the write waits for room.
            tls.next_layer().set_option(asio::socket_base::send_buffer_size(4096));
            std::vector<asio::const_buffer> buffers;
            std::size_t offset = 0;
            for (auto size : c.pieces) {
                buffers.push_back(asio::buffer(whole.data() + offset, size));
                offset += size;
            }
            std::tie(writeError, written) = co_await tls.writeAll(buffers);
        });
        auto client = connect();
        std::this_thread::sleep_for(100ms);  // the whole write is under way
        auto first = client.receiveSome();
        EXPECT_EQ(first.size(), c.firstRecord) << c.name;
        EXPECT_TRUE(first + client.receive(whole.size() - first.size()) == whole) << c.name;
        finish();
        EXPECT_FALSE(writeError) << c.name << ": " << writeError.message();
        EXPECT_EQ(written, whole.size()) << c.name;
    }
}

// A client that leaves in the middle of a long write: the write ends with
// an error instead of waiting for room that never comes.
TEST_F(TlsStreamTest, ALongWriteToAClientThatLeavesEndsWithAnError) {
    const std::string whole = pattern(8 << 20);
    boost::system::error_code writeError;
    std::size_t written = 0;
    serve([&](TlsStream& tls) -> asio::awaitable<void> {
        co_await tls.handshake();
        tls.next_layer().set_option(asio::socket_base::send_buffer_size(4096));
        std::array buffers{asio::buffer(whole)};
        std::tie(writeError, written) = co_await tls.writeAll(buffers);
    });
    {
        auto client = connect();
        EXPECT_FALSE(client.receive(100'000).empty());
        linger abort{1, 0};
        ::setsockopt(client.socket(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    finish();
    EXPECT_TRUE(writeError);
    EXPECT_LT(written, whole.size());
}

}  // namespace
}  // namespace junction::http
