// Parking seen from clients on a loopback port: a close of idle connections
// ends the parked ones and those still sending a head, the longest idle
// first, and leaves a request under way to finish.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "http/client_connection.hpp"
#include "http/loopback_client.hpp"
#include "http/server.hpp"
#include "http/worker.hpp"

namespace junction::http {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t everyIdle = std::numeric_limits<std::size_t>::max();

// One worker, so that every connection is in the one list the test closes
// from. "/held" answers once released (or after five seconds), anything
// else at once.
class ParkingTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = serveOnFreeLoopbackPort(workers, [this](ResponseWriter& w, Request& r) { return answer(w, r); });
        ASSERT_TRUE(server);
    }

    boost::asio::awaitable<void> answer(ResponseWriter& w, Request& r) {
        if (r.path == "/held") {
            held = true;
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            for (int i = 0; i < 500 && !released; ++i) {
                timer.expires_after(10ms);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
        }
        EXPECT_TRUE(co_await w.write("answered " + r.path));
    }

    // closeLongestIdle on the worker's thread.
    std::size_t closeLongestIdleOnWorker(std::size_t count) {
        std::promise<std::size_t> closed;
        boost::asio::post(workers.at(0).context, [&] { closed.set_value(closeLongestIdle(workers.at(0), count)); });
        return closed.get_future().get();
    }

    static bool answered(RawClient& client, std::string_view path) {
        client.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n");
        return client.readResponse().ends_with("answered " + std::string(path));
    }

    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    Workers workers{1};
    std::unique_ptr<ListeningSocket> server;
};

TEST_F(ParkingTest, ParkedConnectionsAndHalfSentHeadsAreClosedButARequestUnderWayFinishes) {
    RawClient parked(server->port());
    ASSERT_TRUE(answered(parked, "/first"));
    RawClient sendingHead(server->port());
    sendingHead.send("GET /second HTTP/1.1\r\nHo");
    RawClient busy(server->port());
    busy.send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    for (int i = 0; i < 500 && !held; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(held);
    std::this_thread::sleep_for(100ms);  // the half-sent head has been read

    EXPECT_EQ(closeLongestIdleOnWorker(everyIdle), 2u);
    EXPECT_TRUE(parked.closedByServer());
    EXPECT_TRUE(sendingHead.closedByServer()) << "a head cut short gets no reply";
    released = true;
    EXPECT_TRUE(busy.readResponse().ends_with("answered /held"));
    EXPECT_TRUE(answered(busy, "/after")) << "the connection stays open after its request";
}

TEST_F(ParkingTest, TheLongestIdleAreClosedFirst) {
    RawClient longest(server->port()), middle(server->port()), latest(server->port());
    ASSERT_TRUE(answered(longest, "/1"));
    ASSERT_TRUE(answered(middle, "/2"));
    ASSERT_TRUE(answered(latest, "/3"));
    // Served again, the longest idle becomes the latest.
    ASSERT_TRUE(answered(longest, "/4"));

    EXPECT_EQ(closeLongestIdleOnWorker(2), 2u);
    EXPECT_TRUE(middle.closedByServer());
    EXPECT_TRUE(latest.closedByServer());
    EXPECT_TRUE(answered(longest, "/5"));
}

}  // namespace
}  // namespace junction::http
