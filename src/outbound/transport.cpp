#include "outbound/transport.hpp"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log/format.hpp"
#include "log/logger.hpp"
#include "outbound/client_gone_guard.hpp"
#include "outbound/dial.hpp"
#include "outbound/gzip_body.hpp"
#include "outbound/http1.hpp"
#include "outbound/http2.hpp"
#include "outbound/upstream_proxy.hpp"

namespace junction::outbound {
namespace {

std::atomic<std::uint64_t> nextTransportId{1};

// Every transport's idle connections count toward the same limits, so that
// those of a replaced transport stay within them until they expire.
const std::shared_ptr<IdleCounters>& processIdleCounters() {
    static const auto counters = std::make_shared<IdleCounters>(IdleLimits{});
    return counters;
}

// Asking for gzip is the transport's own choice only when the client left
// the encoding open and a compressed answer cannot confuse a partial or
// bodiless one.
bool asksGzip(const http::OutboundRequest& request) {
    return !request.headers.has("Accept-Encoding") && request.method != "HEAD" && !request.headers.has("Range");
}

std::shared_ptr<asio::ssl::context> makeTlsContext() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // Without a readable trust store every certificate check fails, which is
    // reported per connection; start-up need not fail for it.
    error_code ignored;
    context->set_default_verify_paths(ignored);
    context->set_verify_mode(asio::ssl::verify_peer, ignored);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    return context;
}

class Transport final : public http::RoundTripper {
public:
    Transport(std::optional<UpstreamProxy> proxy, std::shared_ptr<asio::ssl::context> tlsContext)
        : proxy_(std::move(proxy)), tlsContext_(std::move(tlsContext)) {
        if (proxy_) {
            httpsAuthorization_ = basicAuthorization(proxy_->httpsURL());
            httpAuthorization_ = basicAuthorization(proxy_->httpURL());
        }
    }

    asio::awaitable<http::SendResult> roundTrip(http::OutboundRequest& request) override {
        if (clientLeft(request.clientGone)) co_return std::unexpected(canceledError());
        if (auto valid = checkRequest(request); !valid) co_return std::unexpected(valid.error());
        const auto& url = request.url;
        if (std::string_view scheme = url.scheme; scheme != "http" && scheme != "https")
            co_return std::unexpected(Error(fmt::format("unsupported protocol scheme {}", quote(url.scheme))));
        if (url.hostnameView().empty()) co_return std::unexpected(Error("no Host in request URL"));

        // An upgrade needs a connection of its own that can switch protocols:
        // HTTP/1.1, never a shared HTTP/2 connection. Its answer has no body to
        // decompress.
        const bool upgrade = !request.upgrade.empty();
        const auto remembered = destinationOf(url, upgrade);  // kept: the slot may be reused while this request waits
        const Destination& destination = *remembered;
        const http::Url* proxy = destination.proxy;
        RequestForm form{.askGzip = !upgrade && asksGzip(request)};
        if (destination.sendsThroughProxy()) {
            form.absoluteTarget = true;
            form.proxyAuthorization = proxy == &proxy_->httpsURL() ? httpsAuthorization_ : httpAuthorization_;
        }

        auto executor = co_await asio::this_coro::executor;
        auto& context = asio::query(executor, asio::execution::context);
        auto& idleConnections = IdleConnections::of(context);
        // Every send looks for a shared connection first, so that the requests
        // a GOAWAY sends elsewhere wait for one dial together.
        std::shared_ptr<Http2Connection> shared;
        if (destination.scheme == "https" && !upgrade)
            shared = co_await Http2Connections::of(context).find(destination.connectionKey, request.clientGone,
                                                                 request.resends);
        // An idle HTTP/1 connection serves a first send only: after one that
        // the backend had closed, its neighbours may be closed too.
        std::unique_ptr<BackendConnection> connection;
        if (!shared && request.resends == 0)
            connection = idleConnections.take(destination.connectionKey,
                                              request.mayArriveTwice() ? IdleConnections::Liveness::trustRecentlyIdle
                                                                       : IdleConnections::Liveness::peek);
        const bool reused = shared || connection;
        if (!reused) {
            auto dialed = co_await dialFor(destination, Http2Connections::of(context), request.clientGone,
                                           upgrade ? Protocols::http1Only : Protocols::http2OrHttp1);
            if (!dialed) co_return std::unexpected(dialed.error());
            if (auto* http1 = std::get_if<std::unique_ptr<BackendConnection>>(&*dialed)) {
                connection = std::move(*http1);
                connection->counters = counters_;
                connection->hostIdle = &counters_->perHost(destination.connectionKey);
            } else {
                shared = std::move(std::get<std::shared_ptr<Http2Connection>>(*dialed));
            }
        }
        ExchangeResult response;
        if (shared) {
            response = co_await exchangeHttp2(std::move(shared), request, form.askGzip);
        } else {
            writeRequestHead(connection->head, request, form);
            response = co_await exchange(std::move(connection), request, idleConnections);
        }
        if (!response) {
            auto fate = response.error().fate();
            co_return std::unexpected(http::SendFailure(std::move(response.error().error), fate, reused));
        }
        if (form.absoluteTarget) (*response)->upstreamProxyHost = proxy->host;
        if (form.askGzip && (*response)->contentLength != 0 &&
            http::equalsIgnoreCase((*response)->headers.get("Content-Encoding"), "gzip"))
            co_return decompressGzip(std::move(*response));
        co_return std::move(*response);
    }

private:
    // Where requests to `url` go, those that switch protocols when `upgrade`:
    // the upstream proxy chosen and the connection key. Each thread remembers
    // those of the last few targets, as a worker forwards to a handful of
    // backends over and over.
    std::shared_ptr<const Destination> destinationOf(const http::Url& url, bool upgrade) const {
        struct Remembered {
            std::uint64_t transport = 0;
            std::string scheme, host;
            bool upgrade = false;
            std::shared_ptr<const Destination> destination;
        };
        thread_local std::array<Remembered, 8> remembered;
        thread_local std::size_t nextSlot = 0;
        for (const auto& entry : remembered)
            if (entry.transport == id_ && entry.host == url.host && entry.scheme == url.scheme &&
                entry.upgrade == upgrade)
                return entry.destination;
        auto& entry = remembered[nextSlot++ % remembered.size()];
        entry.transport = id_;
        entry.scheme = url.scheme;
        entry.host = url.host;
        entry.upgrade = upgrade;
        entry.destination = std::make_shared<const Destination>(
            makeDestination(url, proxy_ ? (*proxy_)(url) : nullptr, keyPrefix_, upgrade));
        return entry.destination;
    }

    using Dialed = std::variant<std::unique_ptr<BackendConnection>, std::shared_ptr<Http2Connection>>;

    // A fresh connection for `destination`: an HTTP/1 one, or, when an https
    // backend was offered and selected HTTP/2, a shared one kept for later
    // requests. Only a dial that offers HTTP/2 tells what the backend prefers.
    asio::awaitable<Result<Dialed>> dialFor(const Destination& destination, Http2Connections& http2Connections,
                                            http::ClientGone* clientGone, Protocols offered) {
        std::optional<Http2Connections::PendingDial> pending;
        if (destination.scheme == "https" && offered == Protocols::http2OrHttp1)
            pending.emplace(http2Connections, destination.connectionKey);
        auto dialed = co_await dial(destination, tlsContext_, clientGone, offered);
        if (!dialed) co_return std::unexpected(dialed.error());
        if ((*dialed)->stream.selectedProtocol() == "h2") co_return http2Connections.adopt(std::move(*dialed));
        if (pending) pending->choseHttp1();
        co_return std::move(*dialed);
    }

    const std::uint64_t id_ = nextTransportId++;  // never reused, unlike an address
    const std::string keyPrefix_ = fmt::format_int(id_).str();
    std::optional<UpstreamProxy> proxy_;
    std::string httpsAuthorization_;
    std::string httpAuthorization_;
    std::shared_ptr<asio::ssl::context> tlsContext_;
    std::shared_ptr<IdleCounters> counters_ = processIdleCounters();
};

}  // namespace

Result<std::shared_ptr<http::RoundTripper>> newTransport(const config::ProxyConfig& pc) {
    auto proxy = buildUpstreamProxy(pc);
    if (!proxy) return std::unexpected(proxy.error());
    if (*proxy)
        log::printf("[proxy] outbound via https={} http={} no_proxy={}", quote(http::maskPassword(pc.HTTPSProxy)),
                    quote(http::maskPassword(pc.HTTPProxy)), quote(pc.NoProxy));
    return std::make_shared<Transport>(std::move(*proxy), makeTlsContext());
}

int idleConnectionCount() { return processIdleCounters()->total().load(std::memory_order_relaxed); }

void limitIdleConnections(int total, int perHost) { processIdleCounters()->setLimits(total, perHost); }

}  // namespace junction::outbound
