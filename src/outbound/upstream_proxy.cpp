#include "outbound/upstream_proxy.hpp"

#include <fmt/format.h>

#include "log/format.hpp"
#include "log/text.hpp"

namespace junction::outbound {
namespace {

std::vector<std::string> parseBypassList(std::string_view noProxy) {
    std::vector<std::string> entries;
    noProxy = trimSpace(noProxy);
    while (!noProxy.empty()) {
        auto comma = noProxy.find(',');
        auto entry = trimSpace(noProxy.substr(0, comma));
        if (!entry.empty()) entries.push_back(toLower(entry));
        if (comma == std::string_view::npos) break;
        noProxy.remove_prefix(comma + 1);
    }
    return entries;
}

bool matches(std::string_view entry, std::string_view host) {
    if (entry == "*") return true;
    if (entry.starts_with('.')) return host.ends_with(entry) || host == entry.substr(1);
    return host == entry ||
           (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.');
}

}  // namespace

Result<std::optional<http::Url>> parse(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    std::string value(raw);
    if (value.find("://") == std::string::npos) value.insert(0, "http://");
    auto url = http::parseUrl(value);
    if (!url)
        return std::unexpected(
            Error::wrap(fmt::format("invalid proxy url {}: ", quote(http::maskPassword(value))), url.error()));
    return std::move(*url);
}

const http::Url* UpstreamProxy::operator()(const http::Url& target) const {
    if (shouldBypass(target.host)) return nullptr;
    return target.scheme == "https" ? &httpsURL_ : &httpURL_;
}

bool UpstreamProxy::shouldBypass(std::string_view host) const {
    if (bypass_.empty()) return false;
    std::string lowered = toLower(host);
    std::string_view name = lowered;
    // Only the port goes: a bracketed IPv6 address keeps its brackets.
    if (auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    for (const auto& entry : bypass_)
        if (matches(entry, name)) return true;
    return false;
}

Result<std::optional<UpstreamProxy>> buildUpstreamProxy(const config::ProxyConfig& pc) {
    if (!pc.enabled()) return std::nullopt;
    auto httpsURL = parse(trimSpace(pc.HTTPSProxy));
    if (!httpsURL) return std::unexpected(httpsURL.error());
    auto httpURL = parse(trimSpace(pc.HTTPProxy));
    if (!httpURL) return std::unexpected(httpURL.error());
    if (!*httpsURL) *httpsURL = *httpURL;
    if (!*httpURL) *httpURL = *httpsURL;
    if (!*httpURL) return std::nullopt;  // white space that enabled() did not count as such
    return UpstreamProxy(std::move(**httpsURL), std::move(**httpURL), parseBypassList(pc.NoProxy));
}

}  // namespace junction::outbound
