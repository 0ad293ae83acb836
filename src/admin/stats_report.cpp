// The live figures: every listener's request rate and every backend's
// request rate, error rate and answer times over the sampler's window.
#include <cmath>
#include <ranges>
#include <set>

#include <fmt/format.h>

#include "admin/admin.hpp"
#include "admin/pools.hpp"
#include "admin/stats.hpp"
#include "log/json_text.hpp"
#include "log/format.hpp"
#include "server/proxy.hpp"

namespace junction::admin {
namespace {

// Hundredths are plenty for a glance, and keep the series short.
double rounded(double v) { return std::round(v * 100) / 100; }

// Opens the next object of the array being written.
void openItem(std::string& out, std::string_view firstKey) {
    if (out.back() != '[') out += ',';
    fmt::format_to(std::back_inserter(out), "{{\"{}\":", firstKey);
}

void appendRate(std::string& out, const Rate& rate) {
    fmt::format_to(std::back_inserter(out), ",\"rate\":{},\"series\":[{}]", rounded(rate.perSecond),
                   fmt::join(rate.series | std::views::transform(rounded), ","));
}

void appendOptional(std::string& out, std::string_view key, std::optional<double> value, double scale = 1) {
    if (value) fmt::format_to(std::back_inserter(out), ",\"{}\":{}", key, rounded(*value * scale));
}

}  // namespace

std::string statsReport(const server::Proxy& proxy, const StatsRing& ring, const Reading& now,
                        std::chrono::seconds interval) {
    std::string out = "{\"time\":";
    appendJsonString(out, clockTime(std::chrono::system_clock::now()));
    fmt::format_to(std::back_inserter(out), ",\"interval_seconds\":{},\"listeners\":[", interval.count());

    auto snapshot = proxy.snapshot();
    for (const auto& table : snapshot->tables) {
        auto rate = ring.listener(table->listenerSeries, now);
        if (!rate) continue;
        openItem(out, "listen");
        appendJsonString(out, table->listen);
        appendRate(out, *rate);
        out += '}';
    }

    // A backend in several pools is listed once: its counters are its host's.
    out += "],\"backends\":[";
    std::set<std::string> listed;
    for (const auto& table : snapshot->tables) {
        forEachPool(*table, [&](const poolStatus&, const pool::lbState& lb) {
            for (const auto& backend : lb.backends) {
                auto url = backend->URL.redacted();
                if (!listed.insert(url).second) continue;
                auto figures = ring.backend(backend->series, now);
                if (!figures) continue;
                openItem(out, "url");
                appendJsonString(out, url);
                appendRate(out, figures->requests);
                appendOptional(out, "error_rate", figures->errorRate);
                appendOptional(out, "p50_ms", figures->p50Seconds, 1000);
                appendOptional(out, "p99_ms", figures->p99Seconds, 1000);
                out += '}';
            }
        });
    }
    out += "]}\n";
    return out;
}

}  // namespace junction::admin
