// GET /ruv/metrics: the process's counters in the Prometheus text format.
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "admin/admin.hpp"
#include "log/logger.hpp"
#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process.hpp"
#include "http/tls_credentials.hpp"
#include "outbound/transport.hpp"
#include "pool/lb_state.hpp"
#include "routing/listener_state.hpp"
#include "server/proxy.hpp"

namespace junction::admin {
namespace {

// The series of the configuration in force, which are listed even before
// they count anything; others (routes and backends since removed) only
// while they hold counts.
struct SeriesInForce {
    // A backend is up when some pool sends to it and every such pool finds
    // it available: down in a cooldown anywhere, or disabled everywhere.
    // Its attempts in flight are summed over those pools, and its cooldown
    // is the one that ends last.
    struct BackendState {
        // Starting values for folding over pools: enabled is or-ed, so it starts false, and
        // available is and-ed, so it starts true. A backend available in one pool and in cooldown
        // in another ends as true && false and is down; one disabled in the first pool and
        // available in the second is up, as the first has no say.
        bool enabled = false;
        bool available = true;
        std::int64_t inFlight = 0;
        pool::Cooldown cooldown;
        bool up() const { return enabled && available; }
    };

    // Series ids are indexes into the vectors of metrics::Totals, which is how these sets are
    // matched with the counts later.
    std::unordered_set<metrics::SeriesId> routes, listeners;
    std::unordered_map<metrics::SeriesId, BackendState> backends;

    // Merges one pool into the backends' states. A backend used by several pools has one series,
    // so the calls add to the same entry, and their order matters only for which of two equally
    // late cooldowns is kept.
    void addPool(const pool::lbState& lb) {
        for (const auto& backend : lb.backends) {
            // Creates the entry on first sight, before the check for Disabled, so a backend
            // disabled everywhere is still listed, as down.
            auto& state = backends[backend->series];
            state.inFlight += backend->inFlight();
            // Keeps the later end together with its reason: of cooldowns ending at 10 s and 25 s
            // the second stays, whichever pool comes first.
            if (auto cooldown = backend->cooldown(); cooldown.until.mono > state.cooldown.until.mono)
                state.cooldown = std::move(cooldown);
            // Skips only the availability. Attempts still in flight and a running cooldown of a
            // disabled backend have been taken in above.
            if (backend->Disabled) continue;
            state.enabled = true;
            state.available = state.available && backend->isAvailable();
        }
    }
};

// Walks the pools of every table of a single snapshot, so the result describes one configuration
// even if a reload publishes another meanwhile.
SeriesInForce seriesInForce(const server::Proxy& proxy) {
    SeriesInForce inForce;
    auto snapshot = proxy.snapshot();
    for (const auto& table : snapshot->tables) {
        inForce.listeners.insert(table->listenerSeries);
        // Both are listed whether or not the table has a default pool, whose pointer may be null
        // and is tested next.
        inForce.routes.insert({table->defaultSeries, table->unroutedSeries});
        if (table->defaultLB) inForce.addPool(*table->defaultLB);
        // The comma makes both calls the loop's body. A series seen before is inserted only once,
        // but its pool is still added.
        for (const auto& r : table->routes) inForce.routes.insert(r.series), inForce.addPool(*r.state);
        for (const auto& r : table->cookieRoutes) inForce.routes.insert(r.series), inForce.addPool(*r.state);
        for (const auto& r : table->bodyRoutes) inForce.routes.insert(r.series), inForce.addPool(*r.state);
    }
    return inForce;
}

// Calls each(id, entry) for the series in force and for those with counts.
template <class Entry, class HasCounts, class Each>
void forListed(const std::vector<Entry>& entries, const auto& inForce, HasCounts hasCounts, Each each) {
    // Goes by id, so the families built on it list their series in the same order. With 0 and 3 in
    // force and counts in 1, five entries give 0, 1 and 3. An id past the end of entries is passed
    // over.
    for (metrics::SeriesId id = 0; id < entries.size(); ++id)
        if (inForce.contains(id) || hasCounts(entries[id])) each(id, entries[id]);
}

}  // namespace

// Gathers the series in force and the totals once, then writes the families one after another into
// one text. Summing only once makes the counters of different families agree with each other
// within a report.
std::string metricsReport(const server::Proxy& proxy) {
    // Comes before the sum, so that totals are no older than the snapshot. The other way round, a
    // reload in between could put ids in force that the totals do not reach yet, and their series
    // would be left out.
    const auto inForce = seriesInForce(proxy);
    const auto totals = metrics::sum();
    metrics::Exposition out;
    // Shared by all backend counter families, so that a removed backend is in all of them or in
    // none.
    auto backendHasCounts = [](const metrics::BackendTotals& b) { return b.attempts > 0 || b.cooldowns > 0; };
    auto routeHasCounts = [](const metrics::RouteTotals& r) {
        // Compares with a value-initialized set of counts, so one request of any status class is
        // enough.
        return r.requests != decltype(r.requests){} || r.busyRefusals > 0 || r.queueWait.count() > 0;
    };

    out.family(
        "junction_requests_total", "counter",
        "Proxied requests by listener, route (as in the log; empty when no route took the request) and status class.");
    forListed(totals.routes, inForce.routes, routeHasCounts, [&](metrics::SeriesId, const metrics::RouteTotals& r) {
        // Writes the classes that are still zero too, so a series does not first appear with its
        // first error.
        for (std::size_t c = 0; c < r.requests.size(); ++c)
            out.sample("junction_requests_total",
                       {{"listener", r.listener}, {"route", r.route}, {"code", metrics::statusClassNames[c]}},
                       static_cast<double>(r.requests[c]));
    });
    // Makes its own pass over the same routes, because the text format wants the samples of a
    // metric in one group below its HELP and TYPE lines. Writing several families in one pass
    // would mix them.
    out.family("junction_requests_busy_total", "counter",
               "Requests answered 503 because every backend of their pool was at its limit of attempts in flight.");
    forListed(totals.routes, inForce.routes, routeHasCounts, [&](metrics::SeriesId, const metrics::RouteTotals& r) {
        out.sample("junction_requests_busy_total", {{"listener", r.listener}, {"route", r.route}},
                   static_cast<double>(r.busyRefusals));
    });
    out.family("junction_queue_wait_seconds", "histogram",
               "Time a request waited for a backend with room for another attempt, whether it got one or not.");
    forListed(totals.routes, inForce.routes, routeHasCounts, [&](metrics::SeriesId, const metrics::RouteTotals& r) {
        out.histogram("junction_queue_wait_seconds", {{"listener", r.listener}, {"route", r.route}}, r.queueWait);
    });

    out.family("junction_request_duration_seconds", "histogram",
               "Time from dispatching a proxied request until its whole answer was handed to the client's connection.");
    forListed(
        totals.listeners, inForce.listeners,
        [](const metrics::ListenerTotals& l) { return l.requestDuration.count() > 0; },
        [&](metrics::SeriesId, const metrics::ListenerTotals& l) {
            out.histogram("junction_request_duration_seconds", {{"listener", l.listener}}, l.requestDuration);
        });

    // Writes the heading, then calls write(id, totals) for the listed backends. The heading is
    // there even when no backend is.
    auto backendFamily = [&](std::string_view name, std::string_view type, std::string_view help, auto write) {
        out.family(name, type, help);
        forListed(totals.backends, inForce.backends, backendHasCounts, write);
    };
    backendFamily(
        "junction_backend_attempts_total", "counter", "Forwarding attempts sent to the backend.",
        [&](metrics::SeriesId, const metrics::BackendTotals& b) {
            out.sample("junction_backend_attempts_total", {{"backend", b.backend}}, static_cast<double>(b.attempts));
        });
    backendFamily("junction_backend_failures_total", "counter",
                  "Attempts that failed: no answer (transport) or an answer of 500 or more (5xx).",
                  [&](metrics::SeriesId, const metrics::BackendTotals& b) {
                      // The kinds are counted apart, so all failures are the sum of both samples,
                      // which is also how readingOf gets its failures.
                      out.sample("junction_backend_failures_total", {{"backend", b.backend}, {"kind", "transport"}},
                                 static_cast<double>(b.transportFailures));
                      out.sample("junction_backend_failures_total", {{"backend", b.backend}, {"kind", "5xx"}},
                                 static_cast<double>(b.answered5xx));
                  });
    backendFamily(
        "junction_backend_cooldowns_total", "counter", "Cooldowns the backend was put into.",
        [&](metrics::SeriesId, const metrics::BackendTotals& b) {
            out.sample("junction_backend_cooldowns_total", {{"backend", b.backend}}, static_cast<double>(b.cooldowns));
        });
    // Counters of a backend by one more label, a sample for each of its values.
    auto backendCountsBy = [&](std::string_view name, std::string_view help, std::string_view label,
                               const auto& labelValues, auto counts) {
        // counts is a pointer to a member, so (b.*counts)[i] is this backend's count for
        // labelValues[i]. The names must be in the order of the counts and no more numerous: a
        // name added or moved on one side alone would mislabel samples or read past the end.
        backendFamily(name, "counter", help, [&](metrics::SeriesId, const metrics::BackendTotals& b) {
            for (std::size_t i = 0; i < labelValues.size(); ++i)
                out.sample(name, {{"backend", b.backend}, {label, labelValues[i]}},
                           static_cast<double>((b.*counts)[i]));
        });
    };
    backendCountsBy("junction_backend_answers_total",
                    "Attempts by the status class the backend answered: the final status, or the first informational "
                    "one when no final status came.",
                    "code", metrics::answerClassNames, &metrics::BackendTotals::answers);
    backendCountsBy("junction_backend_retries_total",
                    "Requests sent once more after an attempt to the backend: failed over after no answer (transport) "
                    "or after a status the listener retries on (status), or sent to it again (resent).",
                    "reason", metrics::retryReasonNames, &metrics::BackendTotals::retries);

    // Gauges of the backends in force only: they describe the pools, not counts.
    auto stateFamily = [&](std::string_view name, std::string_view help, auto write) {
        out.family(name, "gauge", help);
        // Walks the ids and not the unordered map, which has no order of its own, so backends come
        // in the order of the counter families. The name is taken from the totals, as BackendState
        // has none.
        for (metrics::SeriesId id = 0; id < totals.backends.size(); ++id)
            if (auto state = inForce.backends.find(id); state != inForce.backends.end())
                write(totals.backends[id].backend, state->second);
    };
    stateFamily(
        "junction_backend_up",
        "1 when every pool that sends to the backend finds it available, 0 in cooldown or when disabled everywhere.",
        [&](std::string_view backend, const SeriesInForce::BackendState& state) {
            out.sample("junction_backend_up", {{"backend", backend}}, state.up() ? 1 : 0);
        });
    stateFamily(
        "junction_backend_in_flight",
        "Attempts in flight to the backend, summed over its pools; counted only in pools that balance by "
        "least requests or cap them (max_in_flight), 0 elsewhere.",
        [&](std::string_view backend, const SeriesInForce::BackendState& state) {
            out.sample("junction_backend_in_flight", {{"backend", backend}}, static_cast<double>(state.inFlight));
        });
    // Read once, so that the remaining times of all backends are measured from the same instant.
    const auto now = pool::TimePoint::now().mono;
    stateFamily("junction_backend_cooldown_remaining_seconds",
                "Seconds until the backend's latest cooldown ends (0 once over), with its reason: transport or "
                "status NNN (empty before the first).",
                [&](std::string_view backend, const SeriesInForce::BackendState& state) {
                    // A cooldown ending at 130 s gives 11.5 when now is 118.5 s. One that ended 5
                    // s ago would give -5 and is raised to 0, while its reason stays on the label.
                    auto left = std::max(state.cooldown.until.mono - now, std::chrono::steady_clock::duration::zero());
                    out.sample("junction_backend_cooldown_remaining_seconds",
                               {{"backend", backend}, {"reason", state.cooldown.reason()}},
                               std::chrono::duration<double>(left).count());
                });
    // Back to the counters' rule: a removed backend with counts is listed here, though it is
    // missing from the gauges above.
    backendFamily("junction_upstream_duration_seconds", "histogram",
                  "Time from sending a request to the backend until the head of its answer arrived.",
                  [&](metrics::SeriesId, const metrics::BackendTotals& b) {
                      out.histogram("junction_upstream_duration_seconds", {{"backend", b.backend}}, b.upstreamDuration);
                  });

    // For families of exactly one sample without labels. Those with labels are written out by
    // hand, like the reloads below.
    auto single = [&](std::string_view name, std::string_view type, std::string_view help, double value) {
        out.family(name, type, help);
        out.sample(name, {}, value);
    };
    single("junction_connections_open", "gauge", "Open client connections.",
           static_cast<double>(totals.connectionsOpen));
    single("junction_requests_in_flight", "gauge", "Requests being served, admin requests included.",
           static_cast<double>(totals.requestsInFlight));
    single("junction_backend_idle_connections", "gauge", "Backend connections kept idle for reuse.",
           outbound::idleConnectionCount());
    single("junction_received_bytes_total", "counter", "Bytes read from client connections.",
           static_cast<double>(totals.receivedBytes));
    single("junction_sent_bytes_total", "counter", "Bytes written to client connections.",
           static_cast<double>(totals.sentBytes));
    single("junction_log_lines_dropped_total", "counter",
           "Log and access log lines dropped because their file was blocked and the log's queue full.",
           static_cast<double>(log::linesDropped()));
    out.family(
        "junction_reloads_total", "counter",
        "Configuration changes by upload or SIGHUP, by result: ok (applied) or failed (refused, nothing changed).");
    // Both results are written even at zero, so a first failed reload shows as a rise from 0 to 1.
    out.sample("junction_reloads_total", {{"result", "ok"}}, static_cast<double>(totals.reloadsSucceeded));
    out.sample("junction_reloads_total", {{"result", "failed"}}, static_cast<double>(totals.reloadsFailed));
    single("junction_last_reload_timestamp_seconds", "gauge",
           "Unix time at which the configuration in force was applied (start-up or the last reload that took effect).",
           totals.configurationLoadedAt);
    // A listener without TLS has no sample, so with no TLS listener only the heading is written.
    out.family("junction_tls_certificate_expiry_timestamp_seconds", "gauge",
               "Unix time at which the certificate a TLS listener serves new connections with expires (its notAfter).");
    for (const auto& table : proxy.snapshot()->tables)
        if (table->tls)
            out.sample("junction_tls_certificate_expiry_timestamp_seconds", {{"listener", table->listen}},
                       static_cast<double>(table->tls->expiresAt()));

    // When the figures cannot be had, these families are left out altogether, as zeros would pass
    // for measurements. Their names lack the program's prefix because they are the standard ones
    // of Prometheus client libraries.
    if (auto process = metrics::processFigures()) {
        single("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
               process->cpuSeconds);
        single("process_open_fds", "gauge", "Number of open file descriptors.", process->openDescriptors);
        single("process_max_fds", "gauge", "Maximum number of open file descriptors.", process->maxDescriptors);
        single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", process->residentBytes);
        single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               process->startTime);
    }
    return out.text();
}

}  // namespace junction::admin
