#include <fmt/format.h>

#include "log/logger.hpp"
#include "outbound/transport.hpp"
#include "pool/lb_state.hpp"
#include "routing/listener_state.hpp"
#include "server/proxy.hpp"

namespace junction::server {
namespace {

std::string refreshLine(const routing::listenerState& table) {
    return fmt::format("[reload] {}: default={} backends, {} routes, {} cookie_routes, {} body_routes", table.listen,
                       pool::lbSize(table.defaultLB.get()), table.routes.size(), table.cookieRoutes.size(),
                       table.bodyRoutes.size());
}

}  // namespace

std::expected<void, ReloadFailure> Proxy::Reload(const config::Config& cfg,
                                                 const std::function<Result<void>()>& persist) {
    auto compileFailure = [](Error error) { return std::unexpected(ReloadFailure{ReloadFailure::Stage::compile, std::move(error)}); };
    std::lock_guard lock(mu_);

    auto transport = outbound::newTransport(cfg.Proxy);
    if (!transport) return compileFailure(transport.error());
    auto next = std::make_shared<routing::Snapshot>();
    // A bound address missing from cfg keeps its table, and with it the
    // transport it was compiled with.
    next->tables = snapshot_->tables;
    auto cooldown = config::cooldownDuration(cfg.CooldownSeconds);
    // In file order, logged once published. Each entry reports the table it
    // compiled, also when a later entry names the same address.
    std::vector<std::string> report;
    std::vector<bool> refreshed(listeners_.size());
    for (const auto& lc : cfg.Listeners) {
        auto bound = addrIdx_.find(lc.Listen);
        if (bound == addrIdx_.end()) {
            report.push_back(fmt::format("[reload] {} is new \u2014 restart required to bind", lc.Listen));
            continue;
        }
        auto table = routing::buildListenerState(lc, cooldown, *transport);
        if (!table) return compileFailure(table.error());
        report.push_back(refreshLine(**table));
        next->tables[bound->second] = std::move(*table);
        refreshed[bound->second] = true;
    }
    for (std::size_t i = 0; i < listeners_.size(); ++i)
        if (!refreshed[i])
            report.push_back(fmt::format("[reload] {} removed from config \u2014 still bound, restart required to release",
                                         listeners_[i].listen()));

    if (auto persisted = persist(); !persisted)
        return std::unexpected(ReloadFailure{ReloadFailure::Stage::persist, persisted.error()});

    // Published before it is logged: a request sent once the log says so
    // reaches every worker after the new tables.
    snapshot_ = std::move(next);
    if (publisher_) publisher_(snapshot_);
    for (const auto& line : report) log::line(line);
    return {};
}

}  // namespace junction::server
