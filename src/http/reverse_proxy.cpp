#include "http/reverse_proxy.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace junction::http {
namespace {

// Headers about one connection rather than the message: never passed on by a
// proxy, in either direction.
constexpr std::string_view hopByHopHeaders[] = {
    "Connection", "Proxy-Connection", "Keep-Alive",        "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

std::string_view trimSpace(std::string_view s) {
    auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool listsToken(const HeaderMap& headers, std::string_view name, std::string_view token) {
    auto values = headers.values(name);
    return std::any_of(values.begin(), values.end(), [&](std::string_view v) { return hasToken(v, token); });
}

void removeHopByHop(HeaderMap& headers) {
    // Connection may name further per-connection headers; they are only
    // known while Connection itself is still there.
    std::vector<std::string> named;
    for (std::string_view value : headers.values("Connection")) {
        while (!value.empty()) {
            auto comma = value.find(',');
            if (auto name = trimSpace(value.substr(0, comma)); !name.empty()) named.emplace_back(name);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    for (const auto& name : named) headers.remove(name);
    for (auto name : hopByHopHeaders) headers.remove(name);
}

// The protocol a request asks to switch to, or empty.
std::string upgradeType(const HeaderMap& headers) {
    if (!listsToken(headers, "Connection", "upgrade")) return {};
    return std::string(headers.get("Upgrade"));
}

bool isPrintableAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// How two paths meet: decided once on the escaped paths and applied to the
// decoded ones too, so that both forms of the joined path stay in step.
enum class Seam { dropSlash, addSlash, concatenate };

Seam seamBetween(std::string_view base, std::string_view path) {
    bool baseSlash = base.ends_with('/');
    bool pathSlash = path.starts_with('/');
    if (baseSlash && pathSlash) return Seam::dropSlash;
    if (!baseSlash && !pathSlash) return Seam::addSlash;
    return Seam::concatenate;
}

std::string joinAt(std::string_view base, std::string_view path, Seam seam) {
    std::string joined(base);
    if (seam == Seam::addSlash) joined += '/';
    if (seam == Seam::dropSlash && path.starts_with('/')) path.remove_prefix(1);
    joined += path;
    return joined;
}

// The request's path appended to the target's, keeping an escaped form only
// when one of the two had one (so "/a%2Fb" is not sent as "/a/b").
void joinPathOnto(Url& out, const Url& target, const Request& r) {
    if (target.rawPath.empty() && r.rawPath.empty()) {
        out.path = joinAt(target.path, r.path, seamBetween(target.path, r.path));
        out.rawPath.clear();
        return;
    }
    std::string targetEscaped = target.escapedPath();
    std::string requestEscaped = r.rawPath.empty() ? escapePath(r.path) : r.rawPath;
    Seam seam = seamBetween(targetEscaped, requestEscaped);
    out.path = joinAt(target.path, r.path, seam);
    out.rawPath = joinAt(targetEscaped, requestEscaped, seam);
    if (out.rawPath == escapePath(out.path)) out.rawPath.clear();
}

std::string joinQueries(std::string_view targetQuery, std::string_view requestQuery) {
    if (targetQuery.empty()) return std::string(requestQuery);
    if (requestQuery.empty()) return std::string(targetQuery);
    return std::string(targetQuery) + '&' + std::string(requestQuery);
}

// The host part of "host:port" or "[v6]:port"; none when there is no port.
std::optional<std::string_view> hostOfAddress(std::string_view address) {
    if (address.starts_with('[')) {
        auto close = address.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        return address.substr(1, close - 1);
    }
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || address.substr(0, colon).find(':') != std::string_view::npos)
        return std::nullopt;
    return address.substr(0, colon);
}

void appendForwardedFor(HeaderMap& headers, std::string_view remoteAddr) {
    auto clientHost = hostOfAddress(remoteAddr);
    if (!clientHost) return;
    std::string value;
    for (auto prior : headers.values("X-Forwarded-For")) {
        value += prior;
        value += ", ";
    }
    value += *clientHost;
    headers.set("X-Forwarded-For", value);
}

// Passes informational responses on to the client as they arrive. The
// transport calls it on the exchange's own coroutine and only before it
// returns the final response, so no informational status can follow the
// final one.
class InformationalRelay final : public InformationalSink {
public:
    explicit InformationalRelay(ResponseWriter& w) : w_(w) {}

    boost::asio::awaitable<void> informational(int code, const HeaderMap& headers) override {
        for (const auto& field : headers) w_.header().add(field.name, field.value);
        co_await w_.writeHeader(code);
        w_.header().clear();
    }

private:
    ResponseWriter& w_;
};

bool clientCancelled(const Request& r) { return r.clientGone != nullptr && r.clientGone->fired(); }

std::string joinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

}  // namespace

bool flushesEveryWrite(std::string_view contentType, std::int64_t contentLength) {
    std::string_view mediaType = trimSpace(contentType.substr(0, contentType.find(';')));
    return equalsIgnoreCase(mediaType, "text/event-stream") || contentLength < 0;
}

ReverseProxy::ReverseProxy(Url target, HeaderMap injectedHeaders, std::shared_ptr<RoundTripper> transport)
    : target_(std::move(target)), injectedHeaders_(std::move(injectedHeaders)), transport_(std::move(transport)) {}

OutboundRequest ReverseProxy::outboundCopy(const Request& r) const {
    OutboundRequest out;
    out.method = r.method;
    out.url.scheme = target_.scheme;
    out.url.host = target_.host;
    joinPathOnto(out.url, target_, r);
    out.url.rawQuery = joinQueries(target_.rawQuery, r.rawQuery);
    out.host = target_.host;
    out.headers = r.headers;
    // An empty User-Agent stands for "send none" (dropped below), so a client
    // without one is not given the outbound client's identification.
    if (!out.headers.has("User-Agent")) out.headers.set("User-Agent", "");
    for (const auto& field : injectedHeaders_) out.headers.set(field.name, field.value);
    return out;
}

boost::asio::awaitable<ServeOutcome> ReverseProxy::serve(ResponseWriter& w, const Request& r) const {
    OutboundRequest out = outboundCopy(r);

    std::string upgrade = upgradeType(out.headers);
    if (!isPrintableAscii(upgrade)) co_return ServeOutcome::finished;
    removeHopByHop(out.headers);
    if (listsToken(r.headers, "Te", "trailers")) out.headers.set("Te", "trailers");
    if (!upgrade.empty()) {
        out.headers.set("Connection", "Upgrade");
        out.headers.set("Upgrade", upgrade);
    }
    appendForwardedFor(out.headers, r.remoteAddr);
    if (out.headers.get("User-Agent").empty()) out.headers.remove("User-Agent");
    // The transport writes the Host of the rewrite and frames the body itself.
    out.headers.remove("Host");
    out.headers.remove("Content-Length");

    out.body = r.body;  // read whole by the caller; an empty body is sent as none
    out.clientGone = r.clientGone;
    out.errorSlot = r.errorSlot;
    InformationalRelay relay(w);
    out.informational = &relay;

    auto exchanged = co_await transport_->roundTrip(out);
    // A transport failure writes nothing: the transport has reported it.
    if (!exchanged) co_return ServeOutcome::finished;
    Response& res = **exchanged;
    // Completing a protocol switch needs the client connection itself, which
    // a ResponseWriter does not hand over. Dropping the response closes the
    // backend connection.
    if (res.status == 101) co_return ServeOutcome::finished;

    removeHopByHop(res.headers);
    for (const auto& field : res.headers) w.header().add(field.name, field.value);
    if (!res.announcedTrailers.empty()) w.header().add("Trailer", joinNames(res.announcedTrailers));
    co_await w.writeHeader(res.status);

    bool flushEach = flushesEveryWrite(res.headers.get("Content-Type"), res.contentLength);
    for (;;) {
        auto piece = co_await res.read();
        if (!piece) {
            if (!clientCancelled(r))
                log::printf("[proxy] {}: response body read failed: {}", target_.host, piece.error().message());
            w.abort();
            co_return ServeOutcome::abandoned;
        }
        if (piece->empty()) break;
        bool delivered = (co_await w.write(*piece)).has_value() && (!flushEach || (co_await w.flush()).has_value());
        if (!delivered) {
            w.abort();
            co_return ServeOutcome::abandoned;
        }
    }

    if (!res.announcedTrailers.empty() || !res.trailers.empty()) {
        // Sending the head now keeps the server from framing a short body by
        // its length, which would leave no place for the trailers.
        if (!co_await w.flush()) {
            w.abort();
            co_return ServeOutcome::abandoned;
        }
        for (const auto& field : res.trailers) w.setTrailer(field.name, field.value);
    }
    co_return ServeOutcome::finished;
}

}  // namespace junction::http
