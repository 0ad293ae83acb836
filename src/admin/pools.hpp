#pragma once
// The pools of a routing table in the order the admin reports list them:
// cookie routes, body routes, the default pool, then path routes.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pool/lb_state.hpp"
#include "routing/listener_state.hpp"

namespace junction::admin {

// What names a pool in the status report; empty members are left out but
// for listen.
struct poolStatus {
    std::string_view Listen, Prefix, Cookie, CookieValue, BodyField, BodyValue;
};

// Calls visit(poolStatus, lbState) for every pool of the table.
template <class Visit>
void forEachPool(const routing::listenerState& table, Visit&& visit) {
    for (const auto& r : table.cookieRoutes)
        visit(poolStatus{.Listen = table.listen, .Cookie = r.cookie, .CookieValue = r.value}, *r.state);
    for (const auto& r : table.bodyRoutes) {
        std::string field = fmt::format("{}", fmt::join(r.field, "."));
        visit(poolStatus{.Listen = table.listen, .BodyField = field, .BodyValue = r.value}, *r.state);
    }
    if (table.defaultLB) visit(poolStatus{.Listen = table.listen}, *table.defaultLB);
    for (const auto& r : table.routes) visit(poolStatus{.Listen = table.listen, .Prefix = r.prefix}, *r.state);
}

}  // namespace junction::admin
