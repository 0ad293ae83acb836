#include "server/startup_log.hpp"

#include <fmt/format.h>

#include "log/format.hpp"
#include "log/logger.hpp"
#include "pool/lb_state.hpp"
#include "routing/listener_state.hpp"

namespace junction::server {
namespace {

// One line per backend, disabled ones included, in declaration order.
void logPool(std::string_view route, const pool::lbState& lb) {
    for (const auto& b : lb.backends)
        log::printf("  {} -> {}  weight={}", route, b->URL.redacted(), lb.weightOf(b.get()));
}

}  // namespace

void logListener(const routing::listenerState& table) {
    log::printf("listener {}", table.listen);
    if (table.defaultLB) logPool("default         ", *table.defaultLB);
    for (const auto& r : table.routes) logPool(fmt::format("{}/* (stripped)", r.prefix), *r.state);
    for (const auto& r : table.cookieRoutes) logPool(fmt::format("cookie {}={}", r.cookie, quote(r.value)), *r.state);
    for (const auto& r : table.bodyRoutes)
        logPool(fmt::format("body {}={}", fmt::join(r.field, "."), quote(r.value)), *r.state);
    log::line(fmt::format("  admin UI: {}", adminUrl(table.listen, table.tls != nullptr)));
}

std::string adminUrl(std::string_view listen, bool tls) {
    std::string_view scheme = tls ? "https" : "http";
    if (listen.starts_with(':')) return fmt::format("{}://localhost{}/ruv", scheme, listen);
    return fmt::format("{}://{}/ruv", scheme, listen);
}

}  // namespace junction::server
