/*
 * Awaits the wrapped transport and records its failure on the way back.
 */
#include "pool/capturing_transport.hpp"

namespace junction::pool {

boost::asio::awaitable<Result<std::unique_ptr<http::Response>>> capturingTransport::roundTrip(
    http::OutboundRequest& request) {
    auto result = co_await base_->roundTrip(request);
    // Copied, not moved, since the caller still receives the error.
    if (!result && request.errorSlot != nullptr) *request.errorSlot = result.error();
    co_return result;
}

}  // namespace junction::pool
