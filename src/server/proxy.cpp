#include "server/proxy.hpp"

#include "metrics/counters.hpp"
#include "server/compile.hpp"

namespace junction::server {

Result<std::unique_ptr<Proxy>> NewProxy(config::Config cfg) {
    auto snapshot = compileSnapshot(cfg);
    if (!snapshot) return std::unexpected(snapshot.error());
    std::unique_ptr<Proxy> proxy(new Proxy);
    for (const auto& table : (*snapshot)->tables) {
        proxy->addrIdx_.emplace(table->listen, proxy->listeners_.size());
        proxy->listeners_.emplace_back(proxy->listeners_.size(), table->listen);
    }
    proxy->snapshot_ = std::move(*snapshot);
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
