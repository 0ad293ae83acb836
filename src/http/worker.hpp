#pragma once
// What a worker thread owns: its event loop and the read buffers its
// connections borrow while a request is in flight. Both are touched only by
// the worker's own thread.
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace junction::http {

// Read buffers of idle connections go back here, so that an idle client
// costs a coroutine frame and a socket, not a buffer.
class BufferPool {
public:
    static constexpr std::size_t bufferSize = 16 * 1024;

    std::vector<char> take() {
        if (free_.empty()) return std::vector<char>(bufferSize);
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }
    // Buffers grown for a large request head are dropped, not kept.
    void give(std::vector<char> buffer) {
        if (buffer.size() == bufferSize && free_.size() < maxFree) free_.push_back(std::move(buffer));
    }

private:
    static constexpr std::size_t maxFree = 256;
    std::vector<std::vector<char>> free_;
};

struct Worker {
    // Declared first so that it outlives the connections the loop destroys.
    BufferPool buffers;
    // Only this worker's thread runs the loop; others only post to it.
    boost::asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
};

}  // namespace junction::http
