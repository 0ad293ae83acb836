// The idle-connection limits and expiry of a worker's keep-alive pool.
#include "outbound/idle_connections.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace junction::outbound {
namespace {

// Works on the pool that belongs to `context`, with room for 3 idle connections in all and 2 per
// host. The timeout of an hour keeps expiry out of the tests that are not about it.
class ConnectionPoolTest : public ::testing::Test {
protected:
    // An idle connection as the pool sees it (its socket is never used).
    std::unique_ptr<BackendConnection> idleConnection(const std::string& key) {
        TcpSocket socket(context);
        // Opened but not connected: the connection has a real descriptor, yet a liveness check on
        // it fails.
        socket.open(asio::ip::tcp::v4());
        auto connection = std::make_unique<BackendConnection>(BackendConnection{.stream = Stream(std::move(socket))});
        connection->connectionKey = key;
        connection->counters = counters;
        // Points into `counters`, which the connection shares, so the two must be set together.
        connection->hostIdle = &counters->perHost(key);
        return connection;
    }

    asio::io_context context;
    IdleConnections& idleConnections = IdleConnections::of(context);
    std::shared_ptr<IdleCounters> counters =
        std::make_shared<IdleCounters>(IdleLimits{.total = 3, .perHost = 2, .timeout = std::chrono::hours(1)});
};

TEST_F(ConnectionPoolTest, KeepsNoMoreThanThePerHostAndTotalLimits) {
    // The third "a" exceeds its host's limit and is dropped, leaving 2. The first "b" below brings
    // the total to 3, so the second is refused although its host has just one.
    for (int i = 0; i < 3; ++i) idleConnections.put(idleConnection("a"));
    EXPECT_EQ(idleConnections.idleCount(), 2u);
    for (int i = 0; i < 2; ++i) idleConnections.put(idleConnection("b"));
    EXPECT_EQ(idleConnections.idleCount(), 3u);
    EXPECT_EQ(counters->total().load(), 3);
    EXPECT_EQ(counters->perHost("a").load(), 2);
    EXPECT_EQ(counters->perHost("b").load(), 1);
}

TEST_F(ConnectionPoolTest, ConnectionsThatCannotBeUsedAreDroppedAndUncounted) {
    idleConnections.put(idleConnection("a"));
    // The socket was never connected, so the liveness check refuses it.
    EXPECT_EQ(idleConnections.take("a", IdleConnections::Liveness::peek), nullptr);
    EXPECT_EQ(idleConnections.idleCount(), 0u);
    EXPECT_EQ(counters->total().load(), 0);
    EXPECT_EQ(counters->perHost("a").load(), 0);
}

TEST_F(ConnectionPoolTest, OnlyARequestThatMayBeRetriedSkipsThePeekOnAJustReturnedConnection) {
    // The never-connected socket stands for one the backend has closed.
    idleConnections.put(idleConnection("a"));
    EXPECT_EQ(idleConnections.take("a", IdleConnections::Liveness::peek), nullptr);
    idleConnections.put(idleConnection("a"));
    // Returned without a peek, so even this unusable connection is handed out; the caller has to
    // be able to retry.
    EXPECT_NE(idleConnections.take("a", IdleConnections::Liveness::trustRecentlyIdle), nullptr);
    EXPECT_EQ(counters->total().load(), 0);
}

TEST_F(ConnectionPoolTest, ExpiredConnectionsAreSweptOnAnyUse) {
    // An empty timeout is zero, so the connection counts as expired almost as soon as it is put
    // back.
    auto expiring = std::make_shared<IdleCounters>(IdleLimits{.total = 10, .perHost = 10, .timeout = {}});
    auto connection = idleConnection("old");
    connection->counters = expiring;
    connection->hostIdle = &expiring->perHost("old");
    idleConnections.put(std::move(connection));
    idleConnections.put(idleConnection("kept"));
    // Finds nothing under its own key, but by now "old" must have been swept although nobody asked
    // for it, while "kept" stays.
    EXPECT_EQ(idleConnections.take("unrelated", IdleConnections::Liveness::peek), nullptr);
    EXPECT_EQ(idleConnections.idleCount(), 1u);
    EXPECT_EQ(expiring->total().load(), 0);
    EXPECT_EQ(counters->total().load(), 1);
}

TEST_F(ConnectionPoolTest, AnEndingWorkerReleasesItsIdleConnections) {
    {
        asio::io_context worker;
        auto connection = idleConnection("a");
        TcpSocket socket(worker);
        socket.open(asio::ip::tcp::v4());
        // Replaces the socket made on `context`, so that the connection belongs to the worker
        // whose end is being tested.
        connection->stream = Stream(std::move(socket));
        IdleConnections::of(worker).put(std::move(connection));
        EXPECT_EQ(counters->total().load(), 1);
    }
    // The worker and its pool are gone, but the fixture still holds the counters, so the released
    // count can be read.
    EXPECT_EQ(counters->total().load(), 0);
}

}  // namespace
}  // namespace junction::outbound
