// One client connection fed arbitrary bytes, as a client sends them: in
// pieces of a size the input chooses, then the end of input. Every request
// they hold is served by a handler that reads the body whole and echoes it,
// so the request head parser, fixed-length and chunked bodies, pipelining,
// 100-continue, the size limit, the server's own error replies and the close
// all run.
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/client_connection.hpp"
#include "http/worker.hpp"

namespace {

namespace asio = boost::asio;
using namespace junction::http;
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// Sends a body back as it arrives, the way a body with a stated length is
// forwarded: read from increasing offsets, a few bytes at a time.
asio::awaitable<void> echoAsItArrives(ResponseWriter& response, RequestBody& body) {
    response.header().set("Content-Length", std::to_string(body.size()));
    std::array<char, 7> scratch;
    for (std::uint64_t sent = 0; sent < body.size();) {
        auto piece = co_await body.readAt(sent, scratch);
        if (!piece) co_return co_await bodyFailureReply(response, body, piece.error().message());
        if (!co_await response.write(*piece)) co_return;
        sent += piece->size();
    }
}

// Echoes the body: received whole, or as it arrives on paths under /stream.
asio::awaitable<void> echoBody(ResponseWriter& response, Request& request) {
    auto& body = request.body;
    if (request.path.starts_with("/stream") && body.statedLength() >= 0)
        co_return co_await echoAsItArrives(response, body);
    if (auto received = co_await body.receiveAll(); !received)
        co_return co_await bodyFailureReply(response, body, received.error().message());
    auto whole = body.whole();
    if (!whole) co_return co_await errorReply(response, 500, whole.error().message());
    // Odd bodies go out chunked, even ones with their length.
    if (whole->size() % 2 == 0) response.header().set("Content-Length", std::to_string(whole->size()));
    co_await response.writeHeader(200);
    co_await response.write(*whole);
}

// Writes the bytes in pieces, letting the server run between them, then
// ends the input and reads everything the server answers.
asio::awaitable<void> client(asio::local::stream_protocol::socket socket, std::span<const std::uint8_t> bytes,
                             std::size_t piece) {
    while (!bytes.empty()) {
        auto n = std::min(piece, bytes.size());
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes.data(), n), noThrow);
        if (ec) break;
        bytes = bytes.subspan(n);
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
    socket.shutdown(asio::socket_base::shutdown_send);
    std::array<char, 16 * 1024> discard;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(discard), noThrow);
        if (ec) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the size of the pieces the rest is sent in.
    constexpr std::array<std::size_t, 8> pieceSizes = {1, 2, 3, 7, 64, 1000, 16 * 1024, 1 << 20};
    std::size_t piece = pieceSizes[data[0] % pieceSizes.size()];
    std::span<const std::uint8_t> bytes(data + 1, size - 1);

    // A Unix socket pair stands in for a TCP connection: the server only
    // reads, writes, waits on and shuts down its descriptor.
    static Worker worker;
    worker.maxBodySize = 16 * 1024;  // within reach of the fuzzer's inputs
    static auto handler = std::make_shared<const Handler>(echoBody);
    asio::local::stream_protocol::socket server(worker.context), clientSide(worker.context);
    asio::local::connect_pair(server, clientSide);
    serveConnection(worker, server.release(), false, handler, nullptr);
    bool clientDone = false;
    asio::co_spawn(worker.context, client(std::move(clientSide), bytes, piece),
                   [&](std::exception_ptr) { clientDone = true; });
    // The loop never runs out of work by itself: a session done with its
    // connection waits to serve the next one, and the worker's memory
    // return ticks for a while after a request. Once the client has read
    // everything, the sessions are let go and the unit ends when nothing
    // is left to do at once.
    while (!worker.context.stopped()) {
        bool ran = worker.context.run_one_for(std::chrono::milliseconds(1)) > 0;
        if (!clientDone) continue;
        releaseIdleSessions(worker);
        if (!ran) break;
    }
    worker.context.restart();
    return 0;
}
