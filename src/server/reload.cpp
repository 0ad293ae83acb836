#include <fmt/format.h>

#include "log/logger.hpp"
#include "metrics/counters.hpp"
#include "pool/lb_state.hpp"
#include "routing/listener_state.hpp"
#include "server/compile.hpp"
#include "server/proxy.hpp"

namespace junction::server {
namespace {

// The one check made before anything is compiled or stored; everything else
// is left to the compile.
std::optional<std::string> refuseListeners(const config::Config& cfg) {
    if (cfg.Listeners.empty()) return "listeners must not be empty";
    for (const auto& lc : cfg.Listeners) {
        if (lc.Listen.empty()) return "each listener requires \"listen\"";
        if (lc.Backends.empty() && lc.Routes.empty()) return "listener " + lc.Listen + " has no backends and no routes";
    }
    return std::nullopt;
}

// The configuration `json` holds, decoded with the older form folded in,
// when its listeners pass refuseListeners.
std::expected<config::Config, ReloadRefusal> checkConfiguration(std::string_view json) {
    auto cfg = config::decodeConfig(json);
    if (!cfg) return std::unexpected(ReloadRefusal{400, "invalid JSON: " + cfg.error().message()});
    cfg->normalize();
    if (auto refusal = refuseListeners(*cfg)) return std::unexpected(ReloadRefusal{400, std::move(*refusal)});
    return std::move(*cfg);
}

std::string refreshLine(const routing::listenerState& table) {
    return fmt::format("[reload] {}: default={} backends, {} routes, {} cookie_routes, {} body_routes", table.listen,
                       pool::lbSize(table.defaultLB.get()), table.routes.size(), table.cookieRoutes.size(),
                       table.bodyRoutes.size());
}

}  // namespace

std::expected<void, ReloadRefusal> Proxy::Reload(std::string_view json, const Persist& persist) {
    auto cfg = checkConfiguration(json);
    auto reloaded = cfg ? compileAndPublish(*cfg, persist) : std::unexpected(std::move(cfg.error()));
    metrics::countReload(reloaded.has_value());
    return reloaded;
}

std::expected<void, ReloadRefusal> Proxy::compileAndPublish(const config::Config& cfg, const Persist& persist) {
    std::lock_guard lock(mu_);
    // Only bound addresses are compiled: an entry for any other is reported,
    // its routes and backends left unchecked.
    auto tables = compileListeners(
        cfg, [this](const config::ListenerConfig& lc) -> Result<bool> { return addrIdx_.contains(lc.Listen); });
    if (!tables) return std::unexpected(ReloadRefusal{500, "reload failed: " + tables.error().message()});

    auto next = std::make_shared<routing::Snapshot>();
    // A bound address missing from cfg keeps its table, and with it the
    // transport it was compiled with.
    next->tables = snapshot_->tables;
    // In file order, logged once published. Each entry reports the table it
    // compiled, also when a later entry names the same address.
    std::vector<std::string> report;
    std::vector<bool> refreshed(listeners_.size());
    for (std::size_t entry = 0; entry < cfg.Listeners.size(); ++entry) {
        const auto& table = (*tables)[entry];
        if (!table) {
            report.push_back(
                fmt::format("[reload] {} is new \u2014 restart required to bind", cfg.Listeners[entry].Listen));
            continue;
        }
        auto bound = addrIdx_.at(table->listen);
        report.push_back(refreshLine(*table));
        next->tables[bound] = table;
        refreshed[bound] = true;
    }
    for (std::size_t i = 0; i < listeners_.size(); ++i)
        if (!refreshed[i])
            report.push_back(
                fmt::format("[reload] {} removed from config \u2014 still bound, restart required to release",
                            listeners_[i].listen()));

    if (auto persisted = persist(cfg); !persisted)
        return std::unexpected(ReloadRefusal{500, "write config: " + persisted.error().message()});

    // Published before it is logged: a request sent once the log says so
    // reaches every worker after the new tables.
    snapshot_ = std::move(next);
    if (publisher_) publisher_(snapshot_);
    for (const auto& line : report) log::line(line);
    return {};
}

void reloadFromFile(Proxy& proxy) {
    auto refused = [](std::string_view message) { log::printf("[reload] {}", message); };
    auto bytes = config::readConfigFile();
    if (!bytes) {
        metrics::countReload(false);  // refused before there was anything to apply
        return refused(bytes.error().message());
    }
    // The file is what is applied: nothing is written.
    auto reloaded = proxy.Reload(*bytes, [](const config::Config&) { return ok(); });
    if (!reloaded) refused(reloaded.error().message);
}

}  // namespace junction::server
