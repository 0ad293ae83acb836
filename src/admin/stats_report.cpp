// The live figures: every listener's request rate and busy refusals and
// every backend's request rate, error rate, answer times, answers and
// retries over the sampler's window, with its attempts in flight and
// cooldown now.
#include <cmath>
#include <ranges>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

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

// Counts over the window by name, the zero ones left out; nothing when all are.
template <std::size_t N>
void appendCounts(std::string& out, std::string_view key, const std::array<std::uint64_t, N>& counts,
                  const std::array<std::string_view, N>& names) {
    if (counts == std::array<std::uint64_t, N>{}) return;
    fmt::format_to(std::back_inserter(out), ",\"{}\":{{", key);
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
        if (counts[i] == 0) continue;
        fmt::format_to(std::back_inserter(out), "{}\"{}\":{}", first ? "" : ",", names[i], counts[i]);
        first = false;
    }
    out += '}';
}

// What the pools naming one backend URL hold of it now: attempts in flight
// summed, their limit summed when every pool sets one, and the cooldown
// that ends last among the pools where it is cooling down.
struct BackendNow {
    metrics::SeriesId series = 0;
    std::int64_t inFlight = 0, maxInFlight = 0;
    bool everyPoolLimits = true;
    std::optional<pool::Cooldown> cooldown;

    void add(const pool::Backend& backend) {
        series = backend.series;
        inFlight += backend.inFlight();
        maxInFlight += backend.maxInFlight;
        everyPoolLimits = everyPoolLimits && backend.maxInFlight > 0;
        if (backend.Disabled || backend.isAvailable()) return;
        auto latest = backend.cooldown();
        if (!cooldown || latest.until.mono > cooldown->until.mono) cooldown = std::move(latest);
    }

    void append(std::string& out) const {
        fmt::format_to(std::back_inserter(out), ",\"in_flight\":{}", inFlight);
        if (everyPoolLimits) fmt::format_to(std::back_inserter(out), ",\"max_in_flight\":{}", maxInFlight);
        if (!cooldown) return;
        out += ",\"cooldown\":{\"reason\":";
        appendJsonString(out, cooldown->reason());
        out += ",\"until\":";
        appendJsonString(out, clockTime(cooldown->until.wall));
        out += '}';
    }
};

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
        if (auto queue = ring.queue(table->listenerSeries, now)) {
            if (queue->busyPerSecond > 0) appendOptional(out, "busy", queue->busyPerSecond);
            appendOptional(out, "queue_p99_ms", queue->p99Seconds, 1000);
        }
        out += '}';
    }

    // A backend in several pools is listed once, in the order first named:
    // its counters are its host's.
    std::vector<std::pair<std::string, BackendNow>> backends;
    for (const auto& table : snapshot->tables) {
        forEachPool(*table, [&](const poolStatus&, const pool::lbState& lb) {
            for (const auto& backend : lb.backends) {
                auto url = backend->URL.redacted();
                auto named = std::ranges::find(backends, url, &std::pair<std::string, BackendNow>::first);
                if (named == backends.end()) named = backends.insert(named, {std::move(url), {}});
                named->second.add(*backend);
            }
        });
    }
    out += "],\"backends\":[";
    for (const auto& [url, state] : backends) {
        auto figures = ring.backend(state.series, now);
        if (!figures) continue;
        openItem(out, "url");
        appendJsonString(out, url);
        appendRate(out, figures->requests);
        appendOptional(out, "error_rate", figures->errorRate);
        appendOptional(out, "p50_ms", figures->p50Seconds, 1000);
        appendOptional(out, "p99_ms", figures->p99Seconds, 1000);
        appendCounts(out, "answers", figures->answers, metrics::answerClassNames);
        appendCounts(out, "retries", figures->retries, metrics::retryReasonNames);
        state.append(out);
        out += '}';
    }
    out += "]}\n";
    return out;
}

}  // namespace junction::admin
