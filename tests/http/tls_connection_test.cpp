// A TLS listener served in-process, spoken to by a client that says exactly
// what goes on the wire: a client that leaves while its request is being
// served counts as gone, with a close_notify or without one, and a request
// sent behind the first in a record of its own is no departure.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/test_pki.hpp"
#include "http/loopback_client.hpp"
#include "http/server.hpp"
#include "http/tls_credentials.hpp"
#include "http/tls_loopback_client.hpp"

namespace junction::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class TlsConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto bound = bindFreeLoopbackPort(workers);
        ASSERT_TRUE(bound) << bound.error().message();
        server = std::move(*bound);
        server->start([this](ResponseWriter& w, Request& r) { return watchDeparture(w, r); },
                      [](const Error& e) { ADD_FAILURE() << e.message(); }, [this] { return credentials; });
        workers.start();
    }

    // Waits (two seconds at most) for the client to go, and records whether it did.
    asio::awaitable<void> watchDeparture(ResponseWriter& w, Request& r) {
        ++watching;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 40 && !r.clientGone->fired(); ++i) {
            timer.expires_after(50ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        bool gone = r.clientGone->fired();
        {
            std::lock_guard lock(mutex);
            departures.push_back(gone);
        }
        co_await w.write(gone ? "gone" : "present");
    }

    // Waits (five seconds at most) until `done` holds.
    static void waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    }

    testing::TestPki pki;
    std::pair<std::string, std::string> site = pki.issue("site", "IP:127.0.0.1");
    std::shared_ptr<const TlsCredentials> credentials = TlsCredentials::load(site.first, site.second).value();
    std::atomic<int> watching{0};
    std::mutex mutex;
    std::vector<bool> departures;
    Workers workers{1};
    std::unique_ptr<ListeningSocket> server;
};

TEST_F(TlsConnectionTest, AClientThatLeavesWhileServedIsGoneWithOrWithoutACloseNotify) {
    struct Case {
        std::string name;
        std::function<void(TlsLoopbackClient&)> act;
        bool gone;
    };
    for (const auto& c : std::vector<Case>{
             {"close_notify, the connection left open", [](TlsLoopbackClient& client) { client.sendCloseNotify(); },
              true},
             {"close_notify, then the connection closed",
              [](TlsLoopbackClient& client) {
                  client.sendCloseNotify();
                  client.close();
              },
              true},
             {"closed without a close_notify", [](TlsLoopbackClient& client) { client.close(); }, true},
             {"the next request, in a record of its own",
              [](TlsLoopbackClient& client) { client.send("GET /next HTTP/1.1\r\nHost: h\r\n\r\n"); }, false},
         }) {
        int before = watching;
        TlsLoopbackClient client(server->port(), pki.caFile());
        client.send("GET /watch HTTP/1.1\r\nHost: h\r\n\r\n");
        waitFor([&] { return watching > before; });
        ASSERT_GT(watching, before) << c.name;
        c.act(client);
        waitFor([&] {
            std::lock_guard lock(mutex);
            return !departures.empty();
        });
        std::lock_guard lock(mutex);
        EXPECT_EQ(departures, std::vector<bool>{c.gone}) << c.name;
        departures.clear();
    }
}

}  // namespace
}  // namespace junction::http
