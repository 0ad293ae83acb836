/*
 * Presents a backend connection as one end of a tunnel by passing each wait, read, write and close
 * to its stream. The object owns the connection, so the stream lives as long as the tunnel end;
 * errors come back as results carrying the peer.
 */
#include "outbound/tunnel_end.hpp"

#include "outbound/response_parser.hpp"

namespace junction::outbound {
namespace {

class BackendTunnelEnd final : public http::TunnelEnd {
public:
    explicit BackendTunnelEnd(std::unique_ptr<BackendConnection> connection) : connection_(std::move(connection)) {}

    asio::awaitable<void> waitReadable() override { co_await connection_->stream.waitReadable(); }
    asio::awaitable<Result<std::size_t>> readSome(std::span<char> into) override {
        auto [ec, n] = co_await connection_->stream.readReady(asio::buffer(into.data(), into.size()));
        // Tested before the general error: the backend's orderly end is reported as 0 bytes, not
        // as a failure.
        if (isEndOfStream(ec)) co_return 0;
        if (ec) co_return std::unexpected(ioError("read", connection_->peer, ec));
        co_return n;
    }
    asio::awaitable<Result<void>> writeAll(std::string_view bytes) override {
        std::array buffers{asio::const_buffer(bytes.data(), bytes.size())};
        auto [ec, n] = co_await connection_->stream.writeAllNow(buffers);
        if (ec) co_return std::unexpected(ioError("write", connection_->peer, ec));
        co_return ok();
    }
    void shutdownSend() override { connection_->stream.shutdownSend(); }
    void close() override { connection_->stream.close(); }

private:
    std::unique_ptr<BackendConnection> connection_;
};

}  // namespace

std::unique_ptr<http::TunnelEnd> tunnelEndOf(std::unique_ptr<BackendConnection> connection, std::string early) {
    auto end = std::make_unique<BackendTunnelEnd>(std::move(connection));
    // These bytes have already left the stream, so no later readSome returns them; dropped here,
    // they would be lost.
    end->early = std::move(early);
    return end;
}

}  // namespace junction::outbound
