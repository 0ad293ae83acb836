#include "server/proxy.hpp"

#include <fmt/format.h>

#include "outbound/transport.hpp"
#include "routing/listener_state.hpp"

namespace junction::server {

Result<std::unique_ptr<Proxy>> NewProxy(config::Config cfg) {
    auto transport = outbound::newTransport(cfg.Proxy);
    if (!transport) return std::unexpected(transport.error());

    std::unique_ptr<Proxy> proxy(new Proxy);
    proxy->transport_ = *transport;
    proxy->cooldown_ = config::cooldownDuration(cfg.CooldownSeconds);

    for (const auto& lc : cfg.Listeners) {
        if (lc.Listen.empty()) return std::unexpected(Error("listener missing \"listen\" address"));
        if (proxy->addrIdx_.contains(lc.Listen))
            return std::unexpected(Error(fmt::format("duplicate listen address {}", lc.Listen)));
        auto table = routing::buildListenerState(lc, proxy->cooldown_, proxy->transport_);
        if (!table) return std::unexpected(table.error());
        auto listener = std::make_shared<routing::Listener>();
        listener->state.store(std::move(*table));
        proxy->addrIdx_.emplace(lc.Listen, listener.get());
        proxy->listeners_.push_back(std::move(listener));
    }
    if (proxy->listeners_.empty()) return std::unexpected(Error("no listeners configured"));
    return proxy;
}

}  // namespace junction::server
