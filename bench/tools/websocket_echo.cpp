// The WebSocket workload of bench/run: the backend, an echo server, and the
// load, connections that each send a binary message and wait for its echo,
// over and over, for a given time.
//
// usage: websocket_echo serve PORT
//        websocket_echo load PORT CONNECTIONS SECONDS MESSAGE_BYTES
// load prints: REPORT messages=N duration_us=N p50_us=N p99_us=N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "loopback_tool.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WebSocket = websocket::stream<tcp::socket>;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> echo(tcp::socket socket) {
    WebSocket ws(std::move(socket));
    if (auto [ec] = co_await ws.async_accept(noThrow); ec) co_return;
    boost::beast::flat_buffer buffer;
    for (;;) {
        if (auto [ec, n] = co_await ws.async_read(buffer, noThrow); ec) co_return;
        ws.binary(!ws.got_text());
        if (auto [ec, n] = co_await ws.async_write(buffer.data(), noThrow); ec) co_return;
        buffer.consume(buffer.size());
    }
}

struct Load {
    Clock::time_point start, end;  // of the talking, once every connection is open
    std::vector<std::uint32_t> roundTripsUs;
    int failures = 0;
};

asio::awaitable<std::unique_ptr<WebSocket>> open(unsigned short port) {
    auto ws = std::make_unique<WebSocket>(co_await asio::this_coro::executor);
    auto [connectError] = co_await ws->next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, noThrow);
    if (connectError) co_return nullptr;
    ws->next_layer().set_option(tcp::no_delay(true));
    if (auto [ec] = co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), "/echo", noThrow); ec)
        co_return nullptr;
    ws->binary(true);
    co_return ws;
}

asio::awaitable<void> talk(std::unique_ptr<WebSocket> ws, Load& load, const std::string& message) {
    boost::beast::flat_buffer buffer;
    while (Clock::now() < load.end) {
        auto sent = Clock::now();
        auto [writeError, written] = co_await ws->async_write(asio::buffer(message), noThrow);
        auto [readError, read] = co_await ws->async_read(buffer, noThrow);
        if (writeError || readError || read != message.size()) {
            ++load.failures;
            co_return;
        }
        buffer.consume(buffer.size());
        load.roundTripsUs.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count()));
    }
    co_await ws->async_close(websocket::close_code::normal, noThrow);
}

// Opens every connection first, then lets them all talk until the end.
asio::awaitable<void> startLoad(unsigned short port, int connections, int seconds, Load& load,
                                const std::string& message) {
    std::vector<std::unique_ptr<WebSocket>> opened;
    for (int i = 0; i < connections; ++i) {
        auto ws = co_await open(port);
        if (!ws) {
            ++load.failures;
            co_return;
        }
        opened.push_back(std::move(ws));
    }
    load.start = Clock::now();
    load.end = load.start + std::chrono::seconds(seconds);
    auto executor = co_await asio::this_coro::executor;
    for (auto& ws : opened) asio::co_spawn(executor, talk(std::move(ws), load, message), asio::detached);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "serve") return bench::serveOnLoopback(args[1], echo);
    if (args.size() != 5 || args[0] != "load")
        return bench::usage("usage: websocket_echo serve PORT | load PORT CONNECTIONS SECONDS MESSAGE_BYTES\n");
    asio::io_context io(1);
    Load load;
    std::string message(static_cast<std::size_t>(std::stoi(args[4])), 'm');
    auto port = static_cast<unsigned short>(std::stoi(args[1]));
    asio::co_spawn(io, startLoad(port, std::stoi(args[2]), std::stoi(args[3]), load, message), asio::detached);
    io.run();  // until every connection has closed
    auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - load.start).count();
    if (load.failures > 0 || load.roundTripsUs.empty()) {
        std::fprintf(stderr, "websocket_echo: %d connection(s) failed\n", load.failures);
        return 1;
    }
    auto& rtt = load.roundTripsUs;
    std::sort(rtt.begin(), rtt.end());
    std::printf("REPORT messages=%zu duration_us=%lld p50_us=%u p99_us=%u\n", rtt.size(),
                static_cast<long long>(elapsedUs), bench::atFraction(rtt, 0.5), bench::atFraction(rtt, 0.99));
    return 0;
}
