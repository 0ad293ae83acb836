#pragma once
// The requests a worker writes to its backends over one stretch of its work
// leave one right after the other once that work is done. Every write that
// finds a backend asleep wakes it, and the wake-up of another CPU costs the
// writer most of the write's time; written in a row, the requests after
// the first find the backend awake. Requests made a little apart (the
// streams of one HTTP/2 read, say, each routed in turn) would each find it
// asleep again. A worker's batch is used from its own thread only.
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace junction::outbound {

class RequestBatch : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit RequestBatch(boost::asio::execution_context& context) : service(context) {}
    static RequestBatch& of(boost::asio::execution_context& context);

    // Returns once the work the worker (whose loop `executor` is) had queued
    // when the batch began is done, in turn with the other requests that
    // joined it meanwhile.
    boost::asio::awaitable<void> join(const boost::asio::any_io_executor& executor) {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
            [this, executor](auto handler) { add(executor, std::move(handler)); }, boost::asio::use_awaitable);
    }

private:
    using Waiting = boost::asio::any_completion_handler<void()>;
    void add(const boost::asio::any_io_executor& executor, Waiting handler);
    void release();
    void shutdown() override { waiting_.clear(); }

    std::vector<Waiting> waiting_;
    std::vector<Waiting> releasing_;  // keeps its memory from one batch to the next
};

}  // namespace junction::outbound
