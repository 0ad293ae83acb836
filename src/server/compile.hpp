#pragma once
// Compiling a configuration into the tables requests are served with, binding
// nothing: start-up, a reload and a check of the file share one loop.
#include <functional>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "log/error.hpp"
#include "routing/snapshot.hpp"

namespace junction::server {

// Whether a listener entry is compiled (true) or passed over (false); an
// error ends the compile.
using AdmitListener = std::function<Result<bool>(const config::ListenerConfig&)>;

// One table per entry of a configuration's listeners, in file order; null
// for an entry passed over.
using CompiledTables = std::vector<std::shared_ptr<const routing::listenerState>>;

// Builds cfg's transport, then compiles, in file order, every listener entry
// that `admit` lets through, each with cfg's cooldown and that transport.
// The first error ends it: the transport's, admit's or the table compiler's.
Result<CompiledTables> compileListeners(const config::Config& cfg, const AdmitListener& admit);

// What start-up serves cfg with: every listener entry compiled, each with an
// address of its own. Errors: the transport's, "listener missing \"listen\"
// address", "duplicate listen address %s", the table compiler's, "no
// listeners configured".
Result<std::shared_ptr<const routing::Snapshot>> compileSnapshot(const config::Config& cfg);

}  // namespace junction::server
