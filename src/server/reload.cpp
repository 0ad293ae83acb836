#include "log/logger.hpp"
#include "outbound/transport.hpp"
#include "pool/lb_state.hpp"
#include "routing/listener_state.hpp"
#include "server/proxy.hpp"

namespace junction::server {

std::expected<void, ReloadFailure> Proxy::Reload(const config::Config& cfg,
                                                 const std::function<Result<void>()>& persist) {
    auto compileFailure = [](Error error) { return std::unexpected(ReloadFailure{ReloadFailure::Stage::compile, std::move(error)}); };
    std::lock_guard lock(mu_);

    auto transport = outbound::newTransport(cfg.Proxy);
    if (!transport) return compileFailure(transport.error());
    auto next = std::make_shared<routing::Snapshot>();
    next->transport = std::move(*transport);
    next->tables = snapshot_->tables;  // a bound address missing from cfg keeps its table
    auto cooldown = config::cooldownDuration(cfg.CooldownSeconds);
    for (const auto& lc : cfg.Listeners) {
        auto bound = addrIdx_.find(lc.Listen);
        if (bound == addrIdx_.end()) continue;
        auto table = routing::buildListenerState(lc, cooldown);
        if (!table) return compileFailure(table.error());
        next->tables[bound->second] = std::move(*table);
    }

    if (auto persisted = persist(); !persisted)
        return std::unexpected(ReloadFailure{ReloadFailure::Stage::persist, persisted.error()});

    // Published before it is logged: a request sent once the log says so
    // reaches every worker after the new tables.
    snapshot_ = std::move(next);
    if (publisher_) publisher_(snapshot_);

    std::vector<bool> refreshed(listeners_.size());
    for (const auto& lc : cfg.Listeners) {
        auto bound = addrIdx_.find(lc.Listen);
        if (bound == addrIdx_.end()) {
            log::printf("[reload] {} is new \u2014 restart required to bind", lc.Listen);
            continue;
        }
        const auto& state = *snapshot_->tables[bound->second];
        refreshed[bound->second] = true;
        log::printf("[reload] {}: default={} backends, {} routes, {} cookie_routes, {} body_routes", lc.Listen,
                    pool::lbSize(state.defaultLB.get()), state.routes.size(), state.cookieRoutes.size(),
                    state.bodyRoutes.size());
    }
    for (std::size_t i = 0; i < listeners_.size(); ++i)
        if (!refreshed[i])
            log::printf("[reload] {} removed from config \u2014 still bound, restart required to release",
                        listeners_[i].listen());

    return {};
}

}  // namespace junction::server
