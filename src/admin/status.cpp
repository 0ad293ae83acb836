// The status report: every pool of every listener with each backend's
// weight, health and cooldown end.
#include <fmt/format.h>

#include "admin/admin.hpp"
#include "admin/pools.hpp"
#include "log/json_text.hpp"
#include "log/format.hpp"
#include "server/proxy.hpp"

namespace junction::admin {
namespace {

// Writes its own leading comma, so an earlier member must already stand in the object; an empty
// value drops the key altogether rather than writing "".
void appendMember(std::string& out, std::string_view key, std::string_view value) {
    if (value.empty()) return;
    fmt::format_to(std::back_inserter(out), ",\"{}\":", key);
    appendJsonString(out, value);
}

// Appends one backendStatus per backend of the pool, in declaration order.
void collect(std::string& out, const pool::lbState& lb) {
    out += "\"backends\":[";
    for (std::size_t i = 0; i < lb.backends.size(); ++i) {
        const auto& b = *lb.backends[i];
        // Asked once, so the healthy flag and the choice to write dead_until below rest on the
        // same answer.
        bool healthy = b.isAvailable();
        if (i) out += ',';
        out += "{\"url\":";
        appendJsonString(out, b.URL.redacted());
        fmt::format_to(std::back_inserter(out), ",\"weight\":{},\"healthy\":{}", lb.weightOf(&b), healthy);
        // Disabled takes precedence: such a backend gets no dead_until, even when it is also
        // unavailable.
        if (b.Disabled)
            out += ",\"disabled\":true";
        else if (!healthy)
            appendMember(out, "dead_until", clockTime(b.deadUntilTime().wall));
        out += '}';
    }
    out += ']';
}

void appendPool(std::string& out, const poolStatus& s, const pool::lbState& lb) {
    // The report starts as "[", so a length of 1 means no pool is written yet and no comma is due.
    if (out.size() > 1) out += ',';
    out += "{\"listen\":";
    appendJsonString(out, s.Listen);
    appendMember(out, "prefix", s.Prefix);
    appendMember(out, "cookie", s.Cookie);
    appendMember(out, "cookie_value", s.CookieValue);
    appendMember(out, "body_field", s.BodyField);
    appendMember(out, "body_value", s.BodyValue);
    // Needed because collect, unlike appendMember, starts without a comma.
    out += ',';
    collect(out, lb);
    out += '}';
}

}  // namespace

std::string statusReport(const server::Proxy& proxy) {
    std::string out = "[";
    // One snapshot serves the whole loop, so every pool listed comes from the same set of tables.
    auto snapshot = proxy.snapshot();
    for (const auto& table : snapshot->tables)
        forEachPool(*table, [&](const poolStatus& s, const pool::lbState& lb) { appendPool(out, s, lb); });
    out += "]\n";
    return out;
}

}  // namespace junction::admin
