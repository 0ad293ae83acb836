#include "forward/tunnel.hpp"

#include <chrono>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "forward/relay.hpp"
#include "http/response_writer.hpp"
#include "http/round_tripper.hpp"
#include "log/format.hpp"
#include "log/logger.hpp"

namespace junction::forward {

using namespace junction::http;

namespace {

// One TLS record's worth: a read from a TLS side never returns more.
constexpr std::size_t pieceBytes = 16 * 1024;

// Carries one direction until its end of input, which is passed on as a
// half-close, or until either side breaks, which closes both so that the
// other direction ends too. Returns the bytes delivered.
boost::asio::awaitable<std::uint64_t> carryOneWay(TunnelEnd& from, TunnelEnd& to) {
    std::uint64_t delivered = 0;
    bool intact = true;
    if (!from.early.empty()) {
        intact = (co_await to.writeAll(from.early)).has_value();
        if (intact) delivered += from.early.size();
        from.early = std::string();
    }
    while (intact) {
        co_await from.waitReadable();
        // Taken for one piece only, so a quiet direction holds no buffer;
        // no more is read until the other side has taken this piece.
        auto buffer = std::make_unique_for_overwrite<char[]>(pieceBytes);
        auto read = co_await from.readSome({buffer.get(), pieceBytes});
        if (!read) break;
        if (*read == 0) {
            to.shutdownSend();
            co_return delivered;
        }
        intact = (co_await to.writeAll({buffer.get(), *read})).has_value();
        if (intact) delivered += *read;
    }
    from.close();
    to.close();
    co_return delivered;
}

}  // namespace

boost::asio::awaitable<TunnelTotals> carryTunnel(TunnelEnd& client, TunnelEnd& backend) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [up, down] = co_await (carryOneWay(client, backend) && carryOneWay(backend, client));
    client.close();
    backend.close();
    co_return TunnelTotals{up, down};
}

std::optional<std::string> switchRefusal(std::string_view asked, const BackendResponse& answer) {
    std::string_view switched = answer.headers.get("Upgrade");
    if (asked.empty()) return fmt::format("switched protocols to {} unasked", quote(switched));
    if (!isPrintableAscii(switched)) return fmt::format("switched to an unprintable protocol {}", quote(switched));
    if (!equalsIgnoreCase(switched, asked))
        return fmt::format("switched to protocol {} where {} was asked for", quote(switched), quote(asked));
    return std::nullopt;
}

boost::asio::awaitable<bool> relaySwitch(ResponseWriter& w, BackendResponse& answer, std::string_view label,
                                         std::string_view host) {
    auto backend = answer.takeTunnelEnd();
    if (!backend) co_return false;
    addEndToEndHeaders(w.header(), answer.headers);
    w.header().set("Connection", "Upgrade");
    w.header().set("Upgrade", answer.headers.get("Upgrade"));
    auto client = co_await w.switchProtocols();
    if (!client) co_return false;

    auto started = std::chrono::steady_clock::now();
    auto totals = co_await carryTunnel(*client, *backend);
    log::printf("[upgrade] {} -> {}: closed after {}, {} bytes up, {} bytes down", label, host,
                humanDuration(std::chrono::steady_clock::now() - started), totals.up, totals.down);
    co_return true;
}

}  // namespace junction::forward
