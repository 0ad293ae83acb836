/*
 * Compiles one listener's configuration into a routing table, and picks the route for a request by
 * path, cookie or JSON body. buildListenerState first compiles the policy, because its balance
 * goes into each pool, then builds the default pool and the path, cookie and body routes, and
 * stops at the first error. Normalising and sorting the prefixes at build time is what lets match
 * take the first prefix that cutPrefix accepts. The three match methods only read the table and
 * return pointers into it, so a caller must keep the table alive while using a result.
 */
#include "routing/listener_state.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "http/request.hpp"
#include "http/tls_credentials.hpp"
#include "http/url.hpp"
#include "log/format.hpp"
#include "routing/cookie.hpp"
#include "routing/json_field.hpp"
#include "log/text.hpp"

namespace junction::routing {
namespace {

using PoolResult = Result<std::unique_ptr<pool::lbState>>;

// The admin surface lives under this path on every listener.
bool isReserved(std::string_view prefix) { return prefix == "/ruv" || prefix.starts_with("/ruv/"); }

// Empty pieces are kept: "a..b" gives "a", "", "b" and "a." gives "a", "". buildListenerState
// relies on this to refuse such fields.
std::vector<std::string> splitField(std::string_view field) {
    std::vector<std::string> segments;
    for (std::size_t start = 0;;) {
        auto dot = field.find('.', start);
        // With no dot left, dot is npos and the count exceeds what remains, so substr stops at the
        // end of the field and the last segment comes out whole.
        segments.emplace_back(field.substr(start, dot - start));
        if (dot == std::string_view::npos) return segments;
        start = dot + 1;
    }
}

std::unexpected<Error> failure(std::string message) { return std::unexpected(Error(std::move(message))); }

// The listener's policy; `listen` opens every message.
Result<pool::PoolPolicy> compilePolicy(const config::ListenerConfig& lc) {
    const std::string& listen = lc.Listen;
    pool::PoolPolicy policy;
    // An empty name and "rotation" both leave the policy's default balance as it is.
    if (lc.Balance == "least_requests")
        policy.balance = pool::PoolPolicy::Balance::leastRequests;
    else if (!lc.Balance.empty() && lc.Balance != "rotation")
        return failure(fmt::format("listener {}: unknown balance {}", listen, quote(lc.Balance)));
    for (auto status : lc.RetryStatuses) {
        // Must come before the cast below, which would turn a negative status into a huge index.
        if (status < pool::PoolPolicy::lowestStatus || status > pool::PoolPolicy::highestStatus)
            return failure(fmt::format("listener {}: retry status {} outside {}-{}", listen, status,
                                       pool::PoolPolicy::lowestStatus, pool::PoolPolicy::highestStatus));
        policy.retryStatuses.set(static_cast<std::size_t>(status));
    }
    if (lc.ResponseTimeoutSeconds < 0)
        return failure(fmt::format("listener {}: response_timeout_seconds must not be negative", listen));
    if (lc.QueueSeconds < 0) return failure(fmt::format("listener {}: queue_seconds must not be negative", listen));
    policy.responseTimeout = std::chrono::seconds(lc.ResponseTimeoutSeconds);
    policy.queueWait = std::chrono::seconds(lc.QueueSeconds);
    return policy;
}

// A backend's cap on requests in flight is 0 (none) or more; `pool` names
// the pool in the listener's messages ("listener :8080 route /v1").
Result<void> checkInFlightCaps(const std::vector<config::BackendConfig>& backends, std::string_view pool) {
    // Stops at the first offending backend. The URL is masked because it can carry a password,
    // which would otherwise end up in the error text.
    for (const auto& bc : backends)
        if (bc.MaxInFlight < 0)
            return failure(
                fmt::format("{} backend {}: max_in_flight must not be negative", pool, http::maskPassword(bc.URL)));
    return ok();
}

}  // namespace

std::string normalisePrefix(std::string_view prefix) {
    auto trimmed = trimSpace(prefix);
    if (trimmed.empty() || trimmed == "/") return {};
    // Only slashes at the end are dropped: "v1//chat//" becomes "/v1//chat". A prefix of "//"
    // passes the test above but loses both slashes here, so it comes out empty as well.
    std::string out = trimmed.starts_with('/') ? std::string(trimmed) : "/" + std::string(trimmed);
    while (out.ends_with('/')) out.pop_back();
    return out;
}

std::optional<std::string_view> cutPrefix(std::string_view path, std::string_view prefix) {
    // Expects a prefix without a trailing slash, as normalisePrefix leaves it. With "/v1", the
    // path "/v1/chat" leaves "/chat" and matches, while "/v10" leaves "0" and does not.
    if (!path.starts_with(prefix)) return std::nullopt;
    auto rest = path.substr(prefix.size());
    if (rest.empty()) return std::string_view("/");
    if (rest.front() == '/') return rest;
    return std::nullopt;
}

Result<std::shared_ptr<const listenerState>> buildListenerState(const config::ListenerConfig& lc,
                                                                std::chrono::nanoseconds cooldown,
                                                                std::shared_ptr<http::RoundTripper> transport) {
    const std::string& listen = lc.Listen;
    // Filled in through a non-const pointer and returned as const. An early error return drops
    // this only owner, and with it the pools built so far.
    auto table = std::make_shared<listenerState>();
    table->listen = listen;
    table->transport = std::move(transport);
    table->listenerSeries = metrics::listenerSeries(listen);
    table->defaultSeries = metrics::routeSeries(listen, listen);
    table->unroutedSeries = metrics::routeSeries(listen, "");

    auto policy = compilePolicy(lc);
    if (!policy) return std::unexpected(policy.error());
    table->policy = *policy;

    // A null pool is accepted here, unlike in buildRoutePool, since a listener may consist of
    // routes alone. The check after the route loops catches one that has neither.
    auto defaultLB = pool::buildLB(lc.Backends, cooldown, table->policy.balance);
    if (!defaultLB)
        return std::unexpected(Error::wrap(fmt::format("listener {} default: ", listen), defaultLB.error()));
    if (auto caps = checkInFlightCaps(lc.Backends, fmt::format("listener {}", listen)); !caps)
        return std::unexpected(caps.error());
    table->defaultLB = std::move(*defaultLB);

    // A route's pool; `name` identifies the route in the listener's messages.
    auto buildRoutePool = [&](const config::BackendList& backends, std::string_view name) -> PoolResult {
        static const std::vector<config::BackendConfig> none;  // a missing list is an empty one
        const auto& list = backends ? *backends : none;
        auto lb = pool::buildLB(list, cooldown, table->policy.balance);
        if (!lb) return std::unexpected(Error::wrap(fmt::format("listener {} {}: ", listen, name), lb.error()));
        // buildLB can succeed and still yield no pool, so its error and a null result are tested
        // separately.
        if (!*lb) return failure(fmt::format("listener {} {}: no backends", listen, name));
        if (auto caps = checkInFlightCaps(list, fmt::format("listener {} {}", listen, name)); !caps)
            return std::unexpected(caps.error());
        return std::move(*lb);
    };

    // A scan of the earlier routes would make compiling quadratic in the routes.
    std::unordered_set<std::string> seenPrefixes;
    seenPrefixes.reserve(lc.Routes.size());
    for (const auto& rc : lc.Routes) {
        // Normalised before the checks, so that "api", "/api" and " /api/ " count as the same
        // prefix and "ruv/" is recognised as reserved.
        auto prefix = normalisePrefix(rc.Prefix);
        if (prefix.empty()) return failure(fmt::format("listener {}: route prefix must not be empty or \"/\"", listen));
        if (isReserved(prefix))
            return failure(fmt::format("listener {}: route prefix {} is reserved for admin UI", listen, quote(prefix)));
        if (!seenPrefixes.insert(prefix).second)
            return failure(fmt::format("listener {}: duplicate route prefix {}", listen, quote(prefix)));
        auto lb = buildRoutePool(rc.Backends, "route " + prefix);
        if (!lb) return std::unexpected(lb.error());
        auto label = listen + prefix;
        // Needs label before it is moved into the route below. For listen ":8080" and prefix "/v1"
        // the label is ":8080/v1".
        auto series = metrics::routeSeries(listen, label);
        table->routes.push_back({prefix, std::move(*lb), std::move(label), series});
    }
    // Longest first, so that dispatch's first match is the longest one.
    std::ranges::stable_sort(table->routes, std::ranges::greater{}, [](const route& r) { return r.prefix.size(); });

    // Cookie and body routes are neither sorted nor checked for duplicates: of several that fit a
    // request, the earliest in the configuration wins. An entry with an empty value therefore
    // hides later ones for the same cookie.
    for (const auto& cc : lc.CookieRoutes) {
        std::string name(trimSpace(cc.Cookie));
        if (name.empty()) return failure(fmt::format("listener {}: cookie_route missing cookie name", listen));
        auto lb = buildRoutePool(cc.Backends, fmt::format("cookie {}={}", name, cc.Value));
        if (!lb) return std::unexpected(lb.error());
        auto label = fmt::format("{} (cookie:{}={})", listen, name, cc.Value);
        auto series = metrics::routeSeries(listen, label);
        // The name is moved only here, after the pool's messages and the label have been formatted
        // from it.
        table->cookieRoutes.push_back({std::move(name), cc.Value, std::move(*lb), std::move(label), series});
    }

    for (const auto& bc : lc.BodyRoutes) {
        std::string field(trimSpace(bc.Field));
        if (field.empty()) return failure(fmt::format("listener {}: body_route missing field", listen));
        // The trim above covers the field as a whole, not its segments: "a. b" is split into "a"
        // and " b".
        auto segments = splitField(field);
        if (std::ranges::any_of(segments, &std::string::empty))
            return failure(fmt::format("listener {}: body_route field {} has empty segment", listen, quote(field)));
        auto lb = buildRoutePool(bc.Backends, fmt::format("body {}={}", field, bc.Value));
        if (!lb) return std::unexpected(lb.error());
        auto label = fmt::format("{} (body:{}={})", listen, field, bc.Value);
        auto series = metrics::routeSeries(listen, label);
        table->bodyRoutes.push_back({std::move(segments), bc.Value, std::move(*lb), std::move(label), series});
    }

    if (!table->defaultLB && table->routes.empty() && table->cookieRoutes.empty() && table->bodyRoutes.empty())
        return failure(fmt::format("listener {}: no backends and no routes", listen));

    // Done last, so the certificate files are read only for an entry whose policy, pools and
    // routes have all passed.
    if (!lc.Tls.empty()) {
        if (lc.Tls.CertFile.empty() || lc.Tls.KeyFile.empty())
            return failure(fmt::format("listener {}: tls needs both cert_file and key_file", listen));
        auto tls = http::TlsCredentials::load(lc.Tls.CertFile, lc.Tls.KeyFile);
        if (!tls) return std::unexpected(Error::wrap(fmt::format("listener {}: tls: ", listen), tls.error()));
        table->tls = std::move(*tls);
    }
    return table;
}

const cookieRoute* listenerState::matchCookie(const http::Request& r) const {
    // Cookies are parsed anew per route: tables hold a handful of routes, and
    // most requests carry few cookies.
    for (const auto& candidate : cookieRoutes) {
        auto value = findCookie(r.headers, candidate.cookie);
        // An empty configured value still requires the cookie to be present. Otherwise the values
        // must be equal byte for byte, case included.
        if (value && (candidate.value.empty() || *value == candidate.value)) return &candidate;
    }
    return nullptr;
}

// One matcher holds the expectations of all body routes, so the body is gone through once however
// many routes there are. A null result means no route fits, which is distinct from the error of a
// failed read.
Result<const bodyRoute*> listenerState::matchBody(const http::RequestBody& body) const {
    if (body.size() == 0) return nullptr;
    FieldMatcher matcher(bodyRoutes.size());
    // Added in the order of bodyRoutes, because the index that firstHolding returns is used below
    // to pick the route.
    for (const auto& candidate : bodyRoutes) matcher.expect(candidate.field, candidate.value);
    if (auto whole = body.inMemory()) {
        matcher.feed(*whole, /*last=*/true);
    } else {
        // A body too large for memory is read back from its file in pieces,
        // and no further than the matcher needs.
        constexpr std::size_t pieceSize = 64 * 1024;
        std::string piece(pieceSize, '\0');
        for (std::uint64_t offset = 0; offset < body.size();) {
            auto copied = body.copyAt(offset, piece);
            if (!copied) return std::unexpected(std::move(copied.error()));
            // A read that yields nothing would leave offset unchanged and the loop without an end.
            if (*copied == 0) break;
            // Advanced before the feed, so that the comparison with the body's size marks the last
            // piece. A body of 150000 bytes read in full pieces moves offset to 65536, 131072 and
            // 150000, and only the third feed is told it is the last.
            offset += *copied;
            if (!matcher.feed(std::string_view(piece.data(), *copied), offset == body.size())) break;
        }
    }
    auto first = matcher.firstHolding();
    return first ? &bodyRoutes[*first] : nullptr;
}

// With "/v1/chat" sorted ahead of "/v1", the path "/v1/chat/x" takes the first and forwards "/x".
// "/v1/chats" fails there, since "s" is left over, and falls through to "/v1" with "/chats".
routeMatch listenerState::match(std::string_view reqPath) const {
    for (const auto& candidate : routes)
        if (auto forwardPath = cutPrefix(reqPath, candidate.prefix)) return {&candidate, *forwardPath};
    return {};
}

}  // namespace junction::routing
