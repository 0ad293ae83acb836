#include "forward/relay.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace junction::forward {

using namespace junction::http;

namespace {

// Headers about one connection rather than the message: never passed on by a
// proxy, in either direction.
constexpr std::string_view hopByHopHeaders[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade",
};

// Comparing the lengths first spares most calls: every field is checked
// against a dozen names on its way through.
bool sameName(std::string_view a, std::string_view b) { return a.size() == b.size() && equalsIgnoreCase(a, b); }

bool listsToken(const HeaderMap& headers, std::string_view name, std::string_view token) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const HeaderField& f) { return sameName(f.name, name) && hasToken(f.value, token); });
}

// The hop-by-hop fields of one message: the fixed ones and those its
// Connection header names. Every field of a message is checked, so the
// names the Connection header lists are found once.
class HopByHop {
public:
    explicit HopByHop(const HeaderMap& headers) : headers_(headers) {
        for (const auto& field : headers) {
            if (!sameName(field.name, "Connection")) continue;
            for (std::string_view list = field.value; !list.empty();) {
                auto comma = list.find(',');
                auto token = trimHeaderSpace(list.substr(0, comma));
                list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
                if (token.empty()) continue;
                if (named_ < listed_.size()) listed_[named_] = token;
                ++named_;
            }
        }
    }

    bool contains(std::string_view name) const {
        auto is = [&](std::string_view other) { return sameName(other, name); };
        if (std::any_of(std::begin(hopByHopHeaders), std::end(hopByHopHeaders), is)) return true;
        if (named_ > listed_.size()) return listsToken(headers_, "Connection", name);
        return std::any_of(listed_.begin(), listed_.begin() + static_cast<std::ptrdiff_t>(named_), is);
    }

private:
    const HeaderMap& headers_;
    std::array<std::string_view, 8> listed_;  // the usual few; more are looked up in headers_
    std::size_t named_ = 0;
};

// The client's headers with the injected ones in place of theirs of the
// same names, read without building the combined map: each name is looked
// up in the one map that holds it.
class CombinedHeaders {
public:
    CombinedHeaders(const HeaderMap& client, const HeaderMap& injected)
        : client_(client), injected_(injected), hopByHop_(holderOf("Connection")) {}

    const HeaderMap& holderOf(std::string_view name) const {
        return !injected_.empty() && injected_.has(name) ? injected_ : client_;
    }
    std::string_view get(std::string_view name) const { return holderOf(name).get(name); }
    bool isHopByHop(std::string_view name) const { return hopByHop_.contains(name); }

    template <class Visit>
    void forEach(Visit visit) const {
        for (const auto& field : client_)
            if (injected_.empty() || !injected_.has(field.name)) visit(field);
        for (const auto& field : injected_) visit(field);
    }

private:
    const HeaderMap& client_;
    const HeaderMap& injected_;
    const HopByHop hopByHop_;
};

// The protocol a request asks to switch to, or empty.
std::string_view upgradeType(const CombinedHeaders& headers) {
    if (!listsToken(headers.holderOf("Connection"), "Connection", "upgrade")) return {};
    return headers.get("Upgrade");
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

// The client appended to the hops an X-Forwarded-For already lists.
void appendForwardedFor(HeaderMap& out, const CombinedHeaders& headers, std::string_view clientHost) {
    std::string value;
    if (!headers.isHopByHop("X-Forwarded-For")) {
        for (const auto& field : headers.holderOf("X-Forwarded-For"))
            if (sameName(field.name, "X-Forwarded-For")) value.append(field.value).append(", ");
    }
    value += clientHost;
    out.add("X-Forwarded-For", value);
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

// The request line's parts and the Host, rewritten onto the target.
void rewriteOnto(OutboundRequest& out, const Request& r, const Url& target) {
    out.method = r.method;
    out.url.scheme = target.scheme;
    out.url.host = target.host;
    joinPathOnto(out.url, target, r);
    out.url.rawQuery = joinQueries(target.rawQuery, r.rawQuery);
    out.host = target.host;
}

void addFieldsBut(const HopByHop& hopByHop, HeaderMap& out, const HeaderMap& headers) {
    for (const auto& field : headers)
        if (!hopByHop.contains(field.name)) out.addCanonical(field.name, field.value);
}

// The client's and the injected headers, less the hop-by-hop ones, with the
// upgrade asked for and the client appended to X-Forwarded-For.
void forwardHeaders(HeaderMap& out, const Request& r, const CombinedHeaders& headers, std::string_view upgrade) {
    auto clientHost = hostOfAddress(r.remoteAddr);
    // An empty User-Agent means "send none", so a client without one is not
    // given the outbound client's identification.
    bool sendsAgent = !headers.isHopByHop("User-Agent") && !headers.get("User-Agent").empty();
    headers.forEach([&](const HeaderField& field) {
        bool dropped = headers.isHopByHop(field.name) ||
                       // The transport writes the Host of the rewrite and frames the body itself.
                       sameName(field.name, "Host") || sameName(field.name, "Content-Length") ||
                       // The client has had its 100 Continue from us when its body was read.
                       sameName(field.name, "Expect") || (!sendsAgent && sameName(field.name, "User-Agent")) ||
                       (clientHost && sameName(field.name, "X-Forwarded-For"));
        if (!dropped) out.addCanonical(field.name, field.value);
    });
    if (listsToken(r.headers, "Te", "trailers")) out.add("Te", "trailers");
    if (!upgrade.empty()) {
        out.add("Connection", "Upgrade");
        out.add("Upgrade", upgrade);
    }
    if (clientHost) appendForwardedFor(out, headers, *clientHost);
}

}  // namespace

bool isPrintableAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

bool flushesEveryWrite(std::string_view contentType, std::int64_t contentLength) {
    std::string_view mediaType = trimHeaderSpace(contentType.substr(0, contentType.find(';')));
    return equalsIgnoreCase(mediaType, "text/event-stream") || contentLength < 0;
}

std::optional<OutboundRequest> outboundCopy(Request& r, const Url& target, const HeaderMap& injected) {
    CombinedHeaders headers(r.headers, injected);
    std::string_view upgrade = upgradeType(headers);
    if (!isPrintableAscii(upgrade)) return std::nullopt;
    std::optional<OutboundRequest> out(std::in_place);
    rewriteOnto(*out, r, target);
    forwardHeaders(out->headers, r, headers, upgrade);
    // An empty body is sent as none.
    if (auto inMemory = r.body.inMemory())
        out->body = *inMemory;
    else
        out->bodyStream = &r.body;
    out->upgrade = upgrade;
    out->clientGone = r.clientGone;
    return out;
}

InformationalRelay::InformationalRelay(ResponseWriter& w, const Request& r)
    : w_(w), continueAnswered_(r.headers.has("Expect")) {}

boost::asio::awaitable<void> InformationalRelay::informational(int code, const HeaderMap& headers) {
    // The backend's status is recorded whoever answered the client's expectation.
    if (firstCode_ == 0) firstCode_ = code;
    if (code == 100 && continueAnswered_) co_return;
    for (const auto& field : headers) w_.header().add(field.name, field.value);
    co_await w_.writeHeader(code);
    w_.header().clear();
}

void addEndToEndHeaders(HeaderMap& out, const HeaderMap& headers) { addFieldsBut(HopByHop(headers), out, headers); }

namespace {

// Puts the answer's head on the client's, and tells whether its body is
// flushed after every write. Outside the relay's coroutine, whose frame a
// streaming answer holds for as long as it streams.
bool putHead(ResponseWriter& w, const BackendResponse& answer) {
    const HopByHop hopByHop(answer.headers);
    addFieldsBut(hopByHop, w.header(), answer.headers);
    if (!answer.announcedTrailers.empty()) w.header().add("Trailer", joinNames(answer.announcedTrailers));
    std::string_view relayedType = hopByHop.contains("Content-Type") ? "" : answer.headers.get("Content-Type");
    return flushesEveryWrite(relayedType, answer.contentLength);
}

}  // namespace

boost::asio::awaitable<Relay> relayResponse(ResponseWriter& w, BackendResponse& answer, Request& r,
                                            std::string_view targetHost) {
    const bool flushEach = putHead(w, answer);
    co_await w.writeHeader(answer.status);
    if (flushEach) {
        // The body streams, maybe for hours: what only the heads needed goes now.
        answer.releaseHeads();
        r.headers = {};
    }
    for (;;) {
        auto piece = co_await answer.read();
        if (!piece) {
            if (!r.clientLeft())
                log::printf("[proxy] {}: response body read failed: {}", targetHost, piece.error().message());
            w.abort();
            co_return Relay::abandoned;
        }
        // With trailers to come, the end is a flush: sending the head now keeps
        // the server from framing a short body by its length, which would
        // leave no place for them.
        const bool end = piece->empty();
        if (end && answer.announcedTrailers.empty() && answer.trailers.empty()) break;
        // One co_await for every kind of write, as each would have its room in
        // the frame; chosen outside it, as g++ 12 miscompiles a conditional inside.
        auto writing = end ? w.flush() : flushEach ? w.writeAndFlush(*piece) : w.write(*piece);
        if (!co_await std::move(writing)) {
            w.abort();
            co_return Relay::abandoned;
        }
        if (end) {
            for (const auto& field : answer.trailers) w.setTrailer(field.name, field.value);
            break;
        }
    }
    co_return Relay::relayed;
}

}  // namespace junction::forward
