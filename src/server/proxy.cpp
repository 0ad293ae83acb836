#include "server/proxy.hpp"

#include <fmt/format.h>

#include "metrics/counters.hpp"
#include "outbound/transport.hpp"
#include "routing/listener_state.hpp"

namespace junction::server {

Result<std::unique_ptr<Proxy>> NewProxy(config::Config cfg) {
    auto transport = outbound::newTransport(cfg.Proxy);
    if (!transport) return std::unexpected(transport.error());
    auto snapshot = std::make_shared<routing::Snapshot>();
    auto cooldown = config::cooldownDuration(cfg.CooldownSeconds);

    std::unique_ptr<Proxy> proxy(new Proxy);
    for (const auto& lc : cfg.Listeners) {
        if (lc.Listen.empty()) return std::unexpected(Error("listener missing \"listen\" address"));
        if (proxy->addrIdx_.contains(lc.Listen))
            return std::unexpected(Error(fmt::format("duplicate listen address {}", lc.Listen)));
        auto table = routing::buildListenerState(lc, cooldown, *transport);
        if (!table) return std::unexpected(table.error());
        proxy->addrIdx_.emplace(lc.Listen, proxy->listeners_.size());
        proxy->listeners_.emplace_back(proxy->listeners_.size(), lc.Listen);
        snapshot->tables.push_back(std::move(*table));
    }
    if (proxy->listeners_.empty()) return std::unexpected(Error("no listeners configured"));
    proxy->snapshot_ = std::move(snapshot);
    metrics::markConfigurationLoaded();
    return proxy;
}

void Proxy::publishTo(Publisher publisher) {
    std::lock_guard lock(mu_);
    publisher_ = std::move(publisher);
    publisher_(snapshot_);
}

std::shared_ptr<const routing::Snapshot> Proxy::snapshot() const {
    std::lock_guard lock(mu_);
    return snapshot_;
}

}  // namespace junction::server
