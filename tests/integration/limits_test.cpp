// junction with a lowered open-file limit: idle clients cannot take the
// descriptors that requests need.
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace junction::testing {
namespace {

// Twice as many idle clients as the limit allows: the longest idle ones are
// closed to make room, a new client is served within a second, and the
// backend's connection comes out of the reserve.
TEST(LimitsTest, IdleClientsMakeRoomWhenDescriptorsRunLow) {
    constexpr int limit = 256;
    FakeBackend backend("backend");
    TempDir dir;
    int port = freePort();
    dir.write("config.json", fmt::format(R"({{"listeners":[{{"listen":"127.0.0.1:{}","backends":[{{"url":"{}"}}]}}]}})",
                                         port, backend.url()));
    Subprocess junction(dir, "prlimit", {fmt::format("--nofile={0}:{0}", limit), std::getenv("JUNCTION_BINARY")}, {},
                        "junction.log");
    ASSERT_TRUE(junction.waitForLog("admin UI:")) << junction.log();
    for (int i = 0; i < 300 && !get(port, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);

    std::vector<int> idle;
    for (int i = 0; i < 2 * limit; ++i) {
        int fd = connectLoopback(port);
        if (fd >= 0) idle.push_back(fd);
    }
    auto started = std::chrono::steady_clock::now();
    auto reply = get(port, "/x", "", 1s);
    ASSERT_TRUE(reply) << junction.log();
    EXPECT_LE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "backend");
    for (int fd : idle) ::close(fd);

    auto log = junction.log();
    EXPECT_GE(countOf(log, "closing the longest-idle client connections"), 1) << log;
    EXPECT_EQ(countOf(log, "Accept error"), 1) << "one line per flood: " << log;
}

}  // namespace
}  // namespace junction::testing
