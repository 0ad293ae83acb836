// The worker's read buffers seen from clients on a loopback port: a request
// whose head and body are read holds none while its handler waits, as a
// stream does between events.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "http/loopback_client.hpp"
#include "http/read_buffers.hpp"
#include "http/server.hpp"
#include "http/worker.hpp"

namespace junction::http {
namespace {

using namespace std::chrono_literals;

// One worker; "/events" sends a first event, then waits until released
// (or five seconds) before the last.
class ReadBuffersTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = serveOnFreeLoopbackPort(workers, [this](ResponseWriter& w, Request& r) { return answer(w, r); });
        ASSERT_TRUE(server);
    }

    boost::asio::awaitable<void> answer(ResponseWriter& w, Request& r) {
        auto body = co_await r.body.receiveAll();
        EXPECT_TRUE(body) << body.error().message();
        ++waiting;  // before the client can have read the event
        EXPECT_TRUE(co_await w.write("data: first " + std::to_string(r.body.size()) + "\n\n"));
        EXPECT_TRUE(co_await w.flush());
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 500 && !released; ++i) {
            timer.expires_after(10ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        EXPECT_TRUE(co_await w.write("data: last\n\n"));
    }

    std::size_t buffersInUse() {
        std::promise<std::size_t> count;
        auto& context = workers.at(0).context;
        boost::asio::post(context, [&] { count.set_value(ReadBuffers::of(context).inUse()); });
        return count.get_future().get();
    }

    std::atomic<int> waiting{0};
    std::atomic<bool> released{false};
    Workers workers{1};
    std::unique_ptr<ListeningSocket> server;
};

TEST_F(ReadBuffersTest, StreamsWaitingBetweenEventsHoldNoReadBuffer) {
    constexpr int streams = 100;
    const std::string body(20000, 'x');  // more than one read of the socket, at times
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < streams; ++i) {
        clients.push_back(std::make_unique<RawClient>(server->port()));
        if (i % 2 == 0) {
            clients.back()->send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
        } else {
            clients.back()->send("POST /events HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
        }
    }
    for (int i = 0; i < streams; ++i) {
        auto expected = i % 2 == 0 ? "data: first 0\n\n" : "data: first 20000\n\n";
        EXPECT_NE(clients[i]->readThrough("\n\n").find(expected), std::string::npos) << i;
    }
    ASSERT_EQ(waiting.load(), streams);
    EXPECT_EQ(buffersInUse(), 0u);

    released = true;
    for (auto& client : clients) EXPECT_NE(client->readThrough("data: last\n\n"), "");
}

}  // namespace
}  // namespace junction::http
