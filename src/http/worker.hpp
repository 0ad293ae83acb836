#pragma once
// What a worker thread owns: its event loop and the request states its
// connections borrow while a request is in flight. Both are touched only by
// the worker's own thread.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace junction::http {

// A connection's read buffer, parser, request and response writer; defined
// with the request reader.
struct RequestState;

// Request states of idle connections go back here, so that an idle client
// costs its socket and a wait, and a busy one reuses the memory of the
// requests before it.
class RequestStateCache {
public:
    RequestStateCache();
    ~RequestStateCache();
    RequestStateCache(const RequestStateCache&) = delete;
    RequestStateCache& operator=(const RequestStateCache&) = delete;

    std::unique_ptr<RequestState> take();
    // States grown past the usual size (a large head or body) are dropped, not kept.
    void give(std::unique_ptr<RequestState> state);

private:
    std::vector<std::unique_ptr<RequestState>> free_;
};

struct Worker {
    // The largest request body a client may send, in bytes.
    std::uint64_t maxBodySize = std::uint64_t{1} << 30;
    // Declared first so that it outlives the connections the loop destroys.
    RequestStateCache requestStates;
    // Only this worker's thread runs the loop; others only post to it.
    boost::asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
};

}  // namespace junction::http
