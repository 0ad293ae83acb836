// What the bench tools that are both a backend and its load share: serving
// on 127.0.0.1 with one thread, the exit of a misused command line, and
// reading percentiles.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Every connection accepted gets Nagle off (the tools' writes are small and
// timed) and its own coroutine, `session(socket)`.
template <class Session>
asio::awaitable<void> acceptEach(tcp::acceptor& acceptor, Session session) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
    }
}

// Serves 127.0.0.1:port on this thread until the process is ended.
template <class Session>
int serveOnLoopback(const std::string& port, Session session) {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
    asio::co_spawn(io, acceptEach(acceptor, std::move(session)), asio::detached);
    io.run();
    return 0;
}

inline int usage(const char* text) {
    std::fputs(text, stderr);
    return 2;
}

// The value at `fraction` (0 to 1) of values sorted in ascending order.
template <class T>
T atFraction(const std::vector<T>& sorted, double fraction) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(static_cast<double>(sorted.size()) * fraction))];
}

}  // namespace bench
