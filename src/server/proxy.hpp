#pragma once
// The process-wide registry: the listeners in configuration order and by
// address, the snapshot in force (transport and routing tables), where
// snapshots are published, and the reload lock.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "log/error.hpp"
#include "routing/listener.hpp"
#include "routing/snapshot.hpp"

namespace junction::server {

using Publisher = std::function<void(std::shared_ptr<const routing::Snapshot>)>;

// A configuration that was not applied: the status and the message the admin
// upload answers with, the message SIGHUP logs.
struct ReloadRefusal {
    int status;
    std::string message;
};

// Stores a configuration once it has compiled, before it is published.
using Persist = std::function<Result<void>(const config::Config&)>;

class Proxy {
public:
    // Applies the configuration text `json` to the running listeners, all or
    // nothing, in this order: it is decoded and normalised, its listeners are
    // checked (400 "invalid JSON: ", "listeners must not be empty", "each
    // listener requires \"listen\"", "listener %s has no backends and no
    // routes"); the transport and the table of every bound address in it are
    // compiled (500 "reload failed: "); `persist` stores it (500 "write
    // config: "); then the new snapshot is published and logged. Addresses
    // cannot be added or removed: a bound address missing from the
    // configuration keeps its table. Every outcome is counted.
    std::expected<void, ReloadRefusal> Reload(std::string_view json, const Persist& persist);

    // Every snapshot published from now on goes to `publisher`, starting
    // with the one in force.
    void publishTo(Publisher publisher);
    // The snapshot in force.
    std::shared_ptr<const routing::Snapshot> snapshot() const;

    // Fixed after start-up; read without a lock.
    const std::vector<routing::Listener>& listeners() const { return listeners_; }

private:
    std::expected<void, ReloadRefusal> compileAndPublish(const config::Config& cfg, const Persist& persist);

    friend Result<std::unique_ptr<Proxy>> NewProxy(config::Config cfg);

    mutable std::mutex mu_;  // serialises reloads; guards snapshot_ and publisher_
    std::shared_ptr<const routing::Snapshot> snapshot_;
    Publisher publisher_;
    std::vector<routing::Listener> listeners_;
    std::unordered_map<std::string, std::size_t> addrIdx_;  // address -> index in listeners_
};

// One listener per configured address, each with its first routing table,
// as compileSnapshot compiles them (and fails).
Result<std::unique_ptr<Proxy>> NewProxy(config::Config cfg);

// Applies config.json as it is on disk, as an upload is applied but without
// writing anything (SIGHUP). A refusal is logged as "[reload] " and the text
// an upload's reply would carry; nothing changes then.
void reloadFromFile(Proxy& proxy);

}  // namespace junction::server
