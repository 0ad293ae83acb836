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

bool listsToken(const HeaderMap& headers, std::string_view name, std::string_view token) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name) && hasToken(f.value, token); });
}

// The fields a proxy treats by their name, told apart by one look at the
// name's length and at most three comparisons, as every field of every
// message passes through here.
enum class Named {
    other,
    hopByHop,       // about one connection rather than the message: never passed on, in either direction
    connection,     // hop-by-hop, and names more hop-by-hop fields
    te,             // hop-by-hop; "trailers" in it is passed on all the same
    upgrade,        // hop-by-hop; passed on when the request asks for an upgrade
    host,           // written by the transport from the target
    contentLength,  // written by the transport from the body
    expect,         // answered by the server when the body was read
    userAgent,
    forwardedFor,
};

Named namedField(std::string_view name) {
    auto is = [&](std::string_view known) { return equalsIgnoreCase(name, known); };
    switch (name.size()) {
    case 2: return is("Te") ? Named::te : Named::other;
    case 4: return is("Host") ? Named::host : Named::other;
    case 6: return is("Expect") ? Named::expect : Named::other;
    case 7: return is("Upgrade") ? Named::upgrade : is("Trailer") ? Named::hopByHop : Named::other;
    case 10:
        return is("Connection")   ? Named::connection
               : is("Keep-Alive") ? Named::hopByHop
               : is("User-Agent") ? Named::userAgent
                                  : Named::other;
    case 14: return is("Content-Length") ? Named::contentLength : Named::other;
    case 15: return is("X-Forwarded-For") ? Named::forwardedFor : Named::other;
    case 16: return is("Proxy-Connection") ? Named::hopByHop : Named::other;
    case 17: return is("Transfer-Encoding") ? Named::hopByHop : Named::other;
    case 18: return is("Proxy-Authenticate") ? Named::hopByHop : Named::other;
    case 19: return is("Proxy-Authorization") ? Named::hopByHop : Named::other;
    }
    return Named::other;
}

bool alwaysHopByHop(Named named) {
    return named == Named::hopByHop || named == Named::connection || named == Named::te || named == Named::upgrade;
}

// The hop-by-hop fields of one message: the fixed ones and those its
// Connection header names. Every field of a message is checked, so the
// names the Connection header lists are found once. They are kept apart
// from the message, which may be changed while it is checked.
class HopByHop {
public:
    explicit HopByHop(const HeaderMap& headers) {
        for (const auto& field : headers) {
            if (!equalsIgnoreCase(field.name, "Connection")) continue;
            if (!connectionText_.empty()) connectionText_ += ',';
            connectionText_ += field.value;
        }
        for (std::string_view list = connectionText_; !list.empty();) {
            auto comma = list.find(',');
            auto token = trimHeaderSpace(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            if (token.empty()) continue;
            if (equalsIgnoreCase(token, "upgrade")) upgradeAsked_ = true;
            if (named_ < listed_.size()) listed_[named_] = token;
            ++named_;
        }
    }

    // Whether the Connection header lists "upgrade".
    bool upgradeAsked() const { return upgradeAsked_; }

    bool contains(std::string_view name) const { return contains(name, namedField(name)); }
    // The same for a name already told apart.
    bool contains(std::string_view name, Named named) const {
        if (alwaysHopByHop(named)) return true;
        if (named_ > listed_.size()) return hasToken(connectionText_, name);
        for (std::size_t i = 0; i < named_; ++i)
            if (equalsIgnoreCase(listed_[i], name)) return true;
        return false;
    }

private:
    std::string connectionText_;              // the Connection fields' values
    std::array<std::string_view, 8> listed_;  // the usual few names in it; more are looked up in the text
    std::size_t named_ = 0;
    bool upgradeAsked_ = false;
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
    const HopByHop& hopByHop() const { return hopByHop_; }
    // How many fields forEach() visits at most.
    std::size_t maxSize() const { return client_.size() + injected_.size(); }

    // Every field, in the order of the client's and then the injected ones.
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
    return headers.hopByHop().upgradeAsked() ? headers.get("Upgrade") : std::string_view{};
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
// upgrade asked for and the client appended to X-Forwarded-For. One pass:
// each field's name is looked at once.
void forwardHeaders(HeaderMap& out, const Request& r, const CombinedHeaders& headers, std::string_view upgrade) {
    auto clientHost = hostOfAddress(r.remoteAddr);
    const HopByHop& hopByHop = headers.hopByHop();
    std::string forwardedFor;  // the hops the client's X-Forwarded-For lists
    // An empty User-Agent means "send none", so a client without one is not
    // given the outbound client's identification. The first field decides,
    // as all of them come from the same map.
    enum class Agent { undecided, sent, dropped } agent = Agent::undecided;
    // Besides them, Te or Connection and Upgrade, and X-Forwarded-For.
    out.reserve(headers.maxSize() + 3);
    headers.forEach([&](const HeaderField& field) {
        Named named = namedField(field.name);
        if (hopByHop.contains(field.name, named)) return;
        switch (named) {
        // The transport writes the Host of the rewrite and frames the body itself.
        case Named::host:
        case Named::contentLength:
        // The client has had its 100 Continue from us when its body was read.
        case Named::expect: return;
        case Named::userAgent:
            if (agent == Agent::undecided) agent = field.value.empty() ? Agent::dropped : Agent::sent;
            if (agent == Agent::dropped) return;
            break;
        case Named::forwardedFor:
            if (!clientHost) break;
            forwardedFor.append(field.value).append(", ");
            return;
        default: break;
        }
        out.addCanonical(field.name, field.value);
    });
    if (listsToken(r.headers, "Te", "trailers")) out.addCanonical("Te", "trailers");
    if (!upgrade.empty()) {
        out.addCanonical("Connection", "Upgrade");
        out.addCanonical("Upgrade", upgrade);
    }
    if (clientHost) out.addCanonical("X-Forwarded-For", forwardedFor.append(*clientHost));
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
    // One object on every path, so that it is built in place of the result.
    std::optional<OutboundRequest> out;
    CombinedHeaders headers(r.headers, injected);
    std::string_view upgrade = upgradeType(headers);
    if (!isPrintableAscii(upgrade)) return out;
    out.emplace();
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
bool putHead(ResponseWriter& w, BackendResponse& answer) {
    HeaderMap& out = w.header();
    const HopByHop hopByHop(answer.headers);
    std::string_view relayedType = hopByHop.contains("Content-Type") ? "" : answer.headers.get("Content-Type");
    bool flushEach = flushesEveryWrite(relayedType, answer.contentLength);
    if (out.empty()) {
        // The answer's fields become the response's, without a copy; the
        // answer keeps the writer's empty map.
        std::swap(out, answer.headers);
        out.removeIf([&](const HeaderField& field) { return hopByHop.contains(field.name); });
    } else {
        addFieldsBut(hopByHop, out, answer.headers);
    }
    if (!answer.announcedTrailers.empty()) out.add("Trailer", joinNames(answer.announcedTrailers));
    return flushEach;
}

// A piece taken into the writer's buffer at once: none when it must be
// awaited, else whether it was taken. Outside the relay's coroutine, whose
// frame would keep room for the write's result.
std::optional<bool> takenAtOnce(ResponseWriter& w, std::string_view piece) {
    auto written = w.writeAtOnce(piece);
    if (!written) return std::nullopt;
    return written->has_value();
}

}  // namespace

boost::asio::awaitable<Relay> relayResponse(ResponseWriter& w, BackendResponse& answer, Request& r,
                                            std::string_view targetHost) {
    const bool flushEach = putHead(w, answer);
    if (!w.writeHeaderAtOnce(answer.status)) co_await w.writeHeader(answer.status);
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
        // A piece that fits the writer's buffer is taken without a coroutine.
        if (!end && !flushEach) {
            if (auto taken = takenAtOnce(w, *piece)) {
                if (*taken) continue;
                w.abort();
                co_return Relay::abandoned;
            }
        }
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
