#include "routing/listener.hpp"

#include <algorithm>
#include <chrono>

#include "log/text.hpp"
#include "forward/forward.hpp"
#include "routing/snapshot.hpp"

namespace junction::routing {
namespace {

// The raw path after a path route cut `prefix` off the decoded one. An empty
// result makes forwarding escape the new decoded path by the default rules.
std::string cutRawPath(std::string_view rawPath, std::string_view prefix) {
    if (rawPath.empty()) return {};
    return std::string(cutPrefix(rawPath, prefix).value_or(std::string_view{}));
}

}  // namespace

bool bodyLikelyJSON(const http::Request& r) {
    std::string_view contentType = r.headers.get("Content-Type");
    if (contentType.empty()) return true;
    std::string mediaType(trimSpace(contentType.substr(0, contentType.find(';'))));
    std::ranges::transform(mediaType, mediaType.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
    return mediaType == "application/json" || mediaType.ends_with("+json");
}

boost::asio::awaitable<std::expected<Choice, Refusal>> choose(const listenerState& table, http::Request& r) {
    if (const auto* byCookie = table.matchCookie(r))
        co_return Choice{byCookie->state.get(), byCookie->label, byCookie->series};

    if (!table.bodyRoutes.empty() && bodyLikelyJSON(r)) {
        // The whole body is received (a large one onto disk) and kept for
        // forwarding to send on.
        auto read = co_await r.body.receiveAll();
        if (!read) co_return std::unexpected(Refusal{400, "failed to read request body"});
        auto matched = table.matchBody(r.body);
        if (!matched) co_return std::unexpected(Refusal{500, matched.error().message()});
        if (const auto* byBody = *matched) co_return Choice{byBody->state.get(), byBody->label, byBody->series};
    }

    if (auto [byPrefix, forwardPath] = table.match(r.path); byPrefix) {
        r.rawPath = cutRawPath(r.rawPath, byPrefix->prefix);
        r.path = std::string(forwardPath);
        co_return Choice{byPrefix->state.get(), byPrefix->label, byPrefix->series};
    }

    if (!table.defaultLB) co_return std::unexpected(Refusal{404, "no route for " + r.path});
    co_return Choice{table.defaultLB.get(), table.listen, table.defaultSeries};
}

boost::asio::awaitable<void> Listener::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
    const auto started = std::chrono::steady_clock::now();
    // The lease keeps the table, its pools and the transport alive until
    // forwarding returns, whatever is published meanwhile.
    auto snapshot = LocalSnapshot::lease();
    const listenerState& table = *snapshot->tables[index_];
    auto choice = co_await choose(table, r);
    metrics::SeriesId route = table.unroutedSeries;
    if (choice) {
        route = choice->series;
        r.forwarding.route = choice->label;
        co_await forward::forwardRequest(w, r, {*choice->pool, choice->label, choice->series, table.policy},
                                         *table.transport);
    } else if (r.body.failed()) {
        co_await http::bodyFailureReply(w, r.body, choice.error().message);
    } else {
        co_await http::errorReply(w, choice.error().status, choice.error().message);
    }
    // The coroutine runs on its connection's worker throughout: one thread's counters.
    auto& counters = metrics::local();
    counters.routes.at(route).requests[metrics::statusClass(w.finalStatus())].add();
    counters.listeners.at(table.listenerSeries).requestDuration.observe(std::chrono::steady_clock::now() - started);
}

}  // namespace junction::routing
