#pragma once
// What a worker thread owns: its event loop, its client connections and
// the request states they borrow while a request is in flight. All are
// touched only by the worker's own thread.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/memory_return.hpp"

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
    // Drops the states kept, for a worker that has fallen quiet.
    void clear();

private:
    std::vector<std::unique_ptr<RequestState>> free_;
};

// A client connection's place in its worker's list: a ring through the
// list's own link, so that joining and leaving take no allocation.
struct ConnectionLink {
    ConnectionLink* previous = this;
    ConnectionLink* next = this;

    ConnectionLink() = default;
    ConnectionLink(const ConnectionLink&) = delete;
    ConnectionLink& operator=(const ConnectionLink&) = delete;

    void insertAfter(ConnectionLink& head) {
        previous = &head;
        next = head.next;
        head.next->previous = this;
        head.next = this;
    }
    void unlink() {
        previous->next = next;
        next->previous = previous;
        previous = next = this;
    }
};

struct Worker {
    // The largest request body a client may send, in bytes.
    std::uint64_t maxBodySize = std::uint64_t{1} << 30;
    // Declared first so that they outlive the connections the loop destroys.
    RequestStateCache requestStates;
    ConnectionLink connections;  // every client connection of this worker
    // The process is stopping: connections close once their request is done.
    bool draining = false;
    // Only this worker's thread runs the loop; others only post to it.
    boost::asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    // Its timer runs on the loop. Only a request beginning starts it, never
    // a connection the loop destroys.
    MemoryReturn memoryReturn{*this};
};

}  // namespace junction::http
