#include "outbound/transport.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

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
#include "outbound/proxy_func.hpp"

namespace junction::outbound {
namespace {

std::atomic<std::uint64_t> nextTransportId{1};

bool isIdempotent(std::string_view method) {
    for (std::string_view safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (method == safe) return true;
    return false;
}

// A request that fails on a reused connection before any answer arrived has
// most likely met a connection the backend closed while it sat idle. It is
// sent once more on a fresh connection when that can do no harm: nothing of
// it was written, or its method is idempotent, or it carries an idempotency
// key. Bodies are held in memory, so every body can be sent again.
bool canRetry(const http::OutboundRequest& request, const AttemptFailure& failure) {
    if (failure.answerStarted || clientLeft(request.clientGone)) return false;
    return !failure.requestWritten || isIdempotent(request.method) || request.headers.has("Idempotency-Key") ||
           request.headers.has("X-Idempotency-Key");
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
    static constexpr unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context->native_handle(), alpn, sizeof alpn - 1);
    return context;
}

class Transport final : public http::RoundTripper {
public:
    Transport(std::optional<ProxyFunc> proxy, std::shared_ptr<asio::ssl::context> tlsContext)
        : proxy_(std::move(proxy)), tlsContext_(std::move(tlsContext)) {
        if (proxy_) {
            httpsAuthorization_ = basicAuthorization(proxy_->httpsURL());
            httpAuthorization_ = basicAuthorization(proxy_->httpURL());
        }
    }

    asio::awaitable<Result<std::unique_ptr<http::Response>>> roundTrip(http::OutboundRequest& request) override {
        if (clientLeft(request.clientGone)) co_return std::unexpected(canceledError());
        if (auto valid = checkRequest(request); !valid) co_return std::unexpected(valid.error());
        const auto& url = request.url;
        if (url.scheme != "http" && url.scheme != "https")
            co_return std::unexpected(Error(fmt::format("unsupported protocol scheme {}", quote(url.scheme))));
        if (url.hostname().empty()) co_return std::unexpected(Error("no Host in request URL"));

        const http::Url* proxy = proxy_ ? (*proxy_)(url) : nullptr;
        const Route route = makeRoute(url, proxy, keyPrefix_);
        RequestForm form{.askGzip = asksGzip(request)};
        if (route.sendsThroughProxy()) {
            form.absoluteTarget = true;
            form.proxyAuthorization = proxy == &proxy_->httpsURL() ? httpsAuthorization_ : httpAuthorization_;
        }

        auto executor = co_await asio::this_coro::executor;
        auto& pools = WorkerPools::of(asio::query(executor, asio::execution::context));
        auto connection = pools.take(route.poolKey);
        bool reused = connection != nullptr;
        for (;;) {
            if (!connection) {
                auto dialed = co_await dial(route, tlsContext_, request.clientGone);
                if (!dialed) co_return std::unexpected(dialed.error());
                connection = std::move(*dialed);
                connection->counters = counters_;
                connection->hostIdle = &counters_->perHost(route.poolKey);
            }
            writeRequestHead(connection->head, request, form);
            auto response = co_await exchange(std::move(connection), request, pools);
            if (response) {
                auto& answer = **response;
                if (form.askGzip && answer.contentLength != 0 &&
                    http::equalsIgnoreCase(answer.headers.get("Content-Encoding"), "gzip"))
                    co_return decompressGzip(std::move(*response));
                co_return std::move(*response);
            }
            if (!reused || !canRetry(request, response.error())) co_return std::unexpected(std::move(response.error().error));
            reused = false;
        }
    }

private:
    const std::string keyPrefix_ = fmt::format_int(nextTransportId++).str();
    std::optional<ProxyFunc> proxy_;
    std::string httpsAuthorization_;
    std::string httpAuthorization_;
    std::shared_ptr<asio::ssl::context> tlsContext_;
    std::shared_ptr<IdleCounters> counters_ = std::make_shared<IdleCounters>(IdleLimits{});
};

}  // namespace

Result<std::shared_ptr<http::RoundTripper>> newTransport(const config::ProxyConfig& pc) {
    auto proxy = buildProxyFunc(pc);
    if (!proxy) return std::unexpected(proxy.error());
    if (*proxy)
        log::printf("[proxy] outbound via https={} http={} no_proxy={}", quote(http::maskPassword(pc.HTTPSProxy)),
                    quote(http::maskPassword(pc.HTTPProxy)), quote(pc.NoProxy));
    return std::make_shared<Transport>(std::move(*proxy), makeTlsContext());
}

}  // namespace junction::outbound
