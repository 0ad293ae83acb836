// Carrying a tunnel between two scripted ends, and which protocol switches
// are relayed. Real sockets and a real WebSocket peer are in tests/integration.
#include "forward/tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/fakes.hpp"

namespace junction::forward {
namespace {

using namespace junction::http;

using fixtures::TunnelScript;

struct Carried {
    TunnelTotals totals;
    std::shared_ptr<TunnelScript> client, backend;
};

Carried carry(TunnelScript client, TunnelScript backend, std::string clientEarly = "", std::string backendEarly = "") {
    Carried c{
        {}, std::make_shared<TunnelScript>(std::move(client)), std::make_shared<TunnelScript>(std::move(backend))};
    fixtures::ScriptedTunnelEnd clientEnd(c.client), backendEnd(c.backend);
    clientEnd.early = std::move(clientEarly);
    backendEnd.early = std::move(backendEarly);
    c.totals = fixtures::runCoroutine(carryTunnel(clientEnd, backendEnd));
    return c;
}

TEST(CarryTunnel, EarlyBytesFirstThenEachEndOfInputPassedOn) {
    auto c = carry({.sends = {"frame 1", "frame 2"}}, {.sends = {"answer"}}, "early ", "hello ");
    EXPECT_EQ(c.backend->received, "early frame 1frame 2");
    EXPECT_EQ(c.client->received, "hello answer");
    EXPECT_TRUE(c.backend->shutDown);
    EXPECT_TRUE(c.client->shutDown);
    EXPECT_EQ(c.totals.up, 20u);
    EXPECT_EQ(c.totals.down, 12u);
    EXPECT_TRUE(c.client->closed && c.backend->closed);  // once both directions have ended
}

TEST(CarryTunnel, ABrokenSideClosesBothWithoutAHalfClose) {
    for (bool clientBreaks : {true, false}) {
        TunnelScript breaking{.sends = {"part"}, .breaks = "connection reset by peer"};
        auto c = clientBreaks ? carry(breaking, {}) : carry({}, breaking);
        auto& broken = clientBreaks ? *c.client : *c.backend;
        auto& other = clientBreaks ? *c.backend : *c.client;
        EXPECT_EQ(other.received, "part") << clientBreaks;
        EXPECT_FALSE(other.shutDown) << "a reset is not passed on as an orderly end";
        EXPECT_TRUE(broken.closed && other.closed);
    }
}

TEST(SwitchRefusal, OnlyTheProtocolAskedForIsRelayed) {
    struct Case {
        std::string asked, switched;
        std::optional<std::string> refusal;
    };
    for (const auto& c : std::vector<Case>{
             {"websocket", "websocket", std::nullopt},
             {"websocket", "WebSocket", std::nullopt},
             {"", "websocket", R"(switched protocols to "websocket" unasked)"},
             {"websocket", "h2c", R"(switched to protocol "h2c" where "websocket" was asked for)"},
             {"websocket", "web\x01socket", R"(switched to an unprintable protocol "web\x01socket")"},
         }) {
        fixtures::CannedAnswer canned{.status = 101};
        canned.headers.add("Upgrade", c.switched);
        fixtures::CannedResponse answer(canned);
        EXPECT_EQ(switchRefusal(c.asked, answer), c.refusal) << c.asked << " / " << c.switched;
    }
}

}  // namespace
}  // namespace junction::forward
