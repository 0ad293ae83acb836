#pragma once
// The process-wide registry: the listeners in configuration order and by
// address, the snapshot in force (transport and routing tables), where
// snapshots are published, and the reload lock.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "log/error.hpp"
#include "routing/listener.hpp"
#include "routing/snapshot.hpp"

namespace junction::server {

using Publisher = std::function<void(std::shared_ptr<const routing::Snapshot>)>;

// Why a reload changed nothing: the configuration did not compile, or it
// compiled but could not be stored.
struct ReloadFailure {
    enum class Stage { compile, persist };
    Stage stage;
    Error error;
};

class Proxy {
public:
    // Applies cfg to the running listeners, all or nothing: the transport and
    // the table of every bound address in cfg are compiled first; only when
    // all of them compile is `persist` called (it writes config.json), and
    // only when that succeeds is the new snapshot published and logged.
    // Addresses cannot be added or removed: a bound address missing from cfg
    // keeps its table.
    std::expected<void, ReloadFailure> Reload(const config::Config& cfg, const std::function<Result<void>()>& persist);

    // Every snapshot published from now on goes to `publisher`, starting
    // with the one in force.
    void publishTo(Publisher publisher);
    // The snapshot in force.
    std::shared_ptr<const routing::Snapshot> snapshot() const;

    // Fixed after start-up; read without a lock.
    const std::vector<routing::Listener>& listeners() const { return listeners_; }

private:
    friend Result<std::unique_ptr<Proxy>> NewProxy(config::Config cfg);

    mutable std::mutex mu_;  // serialises reloads; guards snapshot_ and publisher_
    std::shared_ptr<const routing::Snapshot> snapshot_;
    Publisher publisher_;
    std::vector<routing::Listener> listeners_;
    std::unordered_map<std::string, std::size_t> addrIdx_;  // address -> index in listeners_
};

// Builds the transport and one listener per configured address, each with its
// first routing table. Errors: the transport's, "listener missing \"listen\"
// address", "duplicate listen address %s", the table compiler's, "no
// listeners configured".
Result<std::unique_ptr<Proxy>> NewProxy(config::Config cfg);

}  // namespace junction::server
