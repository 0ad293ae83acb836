#include <unordered_set>

#include "log/logger.hpp"
#include "outbound/transport.hpp"
#include "pool/lb_state.hpp"
#include "routing/listener_state.hpp"
#include "server/proxy.hpp"

namespace junction::server {

Result<void> Proxy::Reload() {
    std::lock_guard lock(mu_);

    auto cfg = config::loadOrInitConfig();
    if (!cfg) return std::unexpected(cfg.error());
    auto cooldown = config::cooldownDuration(cfg->CooldownSeconds);
    auto transport = outbound::newTransport(cfg->Proxy);
    if (!transport) return std::unexpected(transport.error());

    std::unordered_set<std::string> refreshed;
    for (const auto& lc : cfg->Listeners) {
        auto bound = addrIdx_.find(lc.Listen);
        if (bound == addrIdx_.end()) {
            log::printf("[reload] {} is new \u2014 restart required to bind", lc.Listen);
            continue;
        }
        // A compile failure stops here: earlier listeners keep their new
        // tables, this one and later ones their previous ones.
        auto table = routing::buildListenerState(lc, cooldown, *transport);
        if (!table) return std::unexpected(table.error());
        std::shared_ptr<const routing::listenerState> state = std::move(*table);
        bound->second->state.store(state);
        refreshed.insert(lc.Listen);
        log::printf("[reload] {}: default={} backends, {} routes, {} cookie_routes, {} body_routes", lc.Listen,
                    pool::lbSize(state->defaultLB.get()), state->routes.size(), state->cookieRoutes.size(),
                    state->bodyRoutes.size());
    }
    for (const auto& [address, listener] : addrIdx_)
        if (!refreshed.contains(address))
            log::printf("[reload] {} removed from config \u2014 still bound, restart required to release", address);

    transport_ = std::move(*transport);
    cooldown_ = cooldown;
    return ok();
}

}  // namespace junction::server
