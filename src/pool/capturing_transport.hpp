#pragma once
// The outbound round-tripper of every forwarding channel: passes each
// exchange to the shared transport and stores a transport failure into the
// attempt's error slot, where forwarding looks for it.
#include <memory>

#include "http/round_tripper.hpp"

namespace junction::pool {

class capturingTransport final : public http::RoundTripper {
public:
    explicit capturingTransport(std::shared_ptr<http::RoundTripper> base) : base_(std::move(base)) {}

    // The base's result, unchanged. A response of any status is a success
    // and stores nothing; a request without a slot is forwarded all the same.
    boost::asio::awaitable<Result<std::unique_ptr<http::Response>>> roundTrip(http::OutboundRequest& request) override;

private:
    const std::shared_ptr<http::RoundTripper> base_;
};

}  // namespace junction::pool
