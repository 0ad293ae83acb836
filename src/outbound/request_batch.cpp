#include "outbound/request_batch.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace junction::outbound {

namespace asio = boost::asio;

RequestBatch& RequestBatch::of(asio::execution_context& context) { return asio::use_service<RequestBatch>(context); }

// The first request of a batch queues its release behind the work queued so far.
void RequestBatch::add(const asio::any_io_executor& executor, Waiting handler) {
    if (waiting_.empty()) asio::post(executor, [this] { release(); });
    waiting_.push_back(std::move(handler));
}

// Each request goes on from here, on the worker's thread, until its write
// has gone and it waits for the answer; then the next. A request that joins
// meanwhile (a retry) is in the next batch.
void RequestBatch::release() {
    std::swap(waiting_, releasing_);
    for (auto& handler : releasing_) std::move(handler)();
    releasing_.clear();
}

}  // namespace junction::outbound
