#pragma once
// Upstream proxy selection: which proxy, if any, an outgoing request uses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/url.hpp"
#include "log/error.hpp"

namespace junction::outbound {

// One proxy value; none for an empty value. A value without "://" is taken
// as an http proxy. Errors: "invalid proxy url %q: <parser error>", with any
// password masked.
Result<std::optional<http::Url>> parse(std::string_view raw);

class UpstreamProxy {
public:
    // `bypass`: entries already trimmed, lower-cased and non-empty.
    UpstreamProxy(http::Url httpsURL, http::Url httpURL, std::vector<std::string> bypass)
        : httpsURL_(std::move(httpsURL)), httpURL_(std::move(httpURL)), bypass_(std::move(bypass)) {}

    // The proxy for a request to `target`, or null for a direct connection.
    const http::Url* operator()(const http::Url& target) const;

    // True when a request to `host` ("name" or "name:port") goes direct.
    bool shouldBypass(std::string_view host) const;

    const http::Url& httpsURL() const { return httpsURL_; }
    const http::Url& httpURL() const { return httpURL_; }
    const std::vector<std::string>& bypass() const { return bypass_; }

private:
    http::Url httpsURL_;
    http::Url httpURL_;
    std::vector<std::string> bypass_;
};

// None when neither proxy value is set (a bypass list alone enables nothing).
// With only one value set, it serves both kinds of request.
Result<std::optional<UpstreamProxy>> buildUpstreamProxy(const config::ProxyConfig& pc);

}  // namespace junction::outbound
