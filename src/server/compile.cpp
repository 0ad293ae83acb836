/*
 * Compiles a whole configuration into routing tables that share one transport and one cooldown.
 * compileListeners runs the loop and asks its callback about each entry; compileSnapshot passes a
 * callback that refuses missing and repeated addresses, then wraps the tables in a Snapshot. An
 * error returns no tables at all, not even those already built.
 */
#include "server/compile.hpp"

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "outbound/transport.hpp"

namespace junction::server {

Result<CompiledTables> compileListeners(const config::Config& cfg, const AdmitListener& admit) {
    auto transport = outbound::newTransport(cfg.Proxy);
    if (!transport) return std::unexpected(transport.error());
    auto cooldown = config::cooldownDuration(cfg.CooldownSeconds);
    CompiledTables tables;
    for (const auto& lc : cfg.Listeners) {
        auto admitted = admit(lc);
        if (!admitted) return std::unexpected(admitted.error());
        if (!*admitted) {
            // The null keeps positions aligned: tables[i] belongs to cfg.Listeners[i].
            tables.emplace_back();
            continue;
        }
        auto table = routing::buildListenerState(lc, cooldown, *transport);
        if (!table) return std::unexpected(table.error());
        tables.push_back(std::move(*table));
    }
    return tables;
}

Result<std::shared_ptr<const routing::Snapshot>> compileSnapshot(const config::Config& cfg) {
    // Checked entry by entry as they are compiled, so an entry's own problem
    // is reported before that of any entry after it.
    std::unordered_set<std::string_view> addresses;
    // The set holds views of cfg's own strings, which stay in place for the whole call.
    auto tables = compileListeners(cfg, [&](const config::ListenerConfig& lc) -> Result<bool> {
        if (lc.Listen.empty()) return std::unexpected(Error("listener missing \"listen\" address"));
        if (!addresses.insert(lc.Listen).second)
            return std::unexpected(Error(fmt::format("duplicate listen address {}", lc.Listen)));
        return true;
    });
    if (!tables) return std::unexpected(tables.error());
    // This callback never passes an entry over, so an empty result means the configuration lists
    // no listeners.
    if (tables->empty()) return std::unexpected(Error("no listeners configured"));
    auto snapshot = std::make_shared<routing::Snapshot>();
    snapshot->tables = std::move(*tables);
    return snapshot;
}

}  // namespace junction::server
