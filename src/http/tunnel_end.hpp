#pragma once
// One side of a tunnel: a connection whose bytes are no longer HTTP, once a
// backend has agreed to switch protocols (WebSocket and others). The client
// connection and the outbound transport each provide one; forwarding
// carries bytes between them.
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "log/error.hpp"

namespace junction::http {

class TunnelEnd {
public:
    virtual ~TunnelEnd() = default;

    // Bytes that arrived before the switch was complete, after the head that
    // completed it; they are delivered before anything read later.
    std::string early;

    // Waits until a read would not block, where the stream can tell, so that
    // a quiet side holds no buffer while it waits; returns at once otherwise.
    virtual boost::asio::awaitable<void> waitReadable() = 0;
    // Reads what is there into `into`, at once after waitReadable() where
    // the stream can; 0 bytes at the end of input.
    virtual boost::asio::awaitable<Result<std::size_t>> readSome(std::span<char> into) = 0;
    virtual boost::asio::awaitable<Result<void>> writeAll(std::string_view bytes) = 0;
    // Passes an end of input on: the peer reads to its end, and may still send.
    virtual void shutdownSend() = 0;
    // Ends the connection; pending reads and writes fail at once.
    virtual void close() = 0;
};

}  // namespace junction::http
