#include "admin/stats.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace junction::admin {
namespace {

// What a counter gained between two readings. Counters only grow, but a
// reading on one thread may miss the last increments another thread's
// reading saw: that is no gain, not a wrap-around.
std::uint64_t increase(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }

double secondsBetween(const Reading& a, const Reading& b) { return std::chrono::duration<double>(b.at - a.at).count(); }

// The entry of a series in a reading, or null when the reading predates it.
template <class T>
const T* entry(const std::vector<T>& entries, metrics::SeriesId id) {
    return id < entries.size() ? &entries[id] : nullptr;
}

// What series `id` of `entries` holds in a reading: its entry, or an empty
// one where the reading predates it.
template <class T>
auto seriesIn(std::vector<T> Reading::*entries, metrics::SeriesId id) {
    return [entries, id](const Reading& r) -> const T& {
        static const T none{};
        auto found = entry(r.*entries, id);
        return found ? *found : none;
    };
}

// The readings the figures are worked out from, oldest first: the kept ones,
// then the one taken when asking unless the sampler got there first. The
// kept ones alone make the series.
struct Window {
    // Borrowed pointers into the ring's deque and to the caller's reading, so a Window must not
    // outlive the ring's lock or that reading.
    std::vector<const Reading*> points;
    std::size_t kept = 0;
};

Window windowOf(const std::deque<Reading>& kept, const Reading& now) {
    Window window;
    for (const auto& reading : kept) window.points.push_back(&reading);
    window.kept = window.points.size();
    // Points must run forward in time: a `now` no later than the last kept reading is dropped, and
    // that kept reading ends the window instead.
    if (kept.empty() || now.at > kept.back().at) window.points.push_back(&now);
    return window;
}

// The figures `work(window, series)` of series `id` of `entries` over the
// kept readings and `now`; empty when the window has no interval or the
// latest reading lacks the series. `series` gives the series' entry in a
// reading of the window. Holds `mu` (which guards `kept`) meanwhile.
template <class T, class Work>
auto figuresOf(std::mutex& mu, const std::deque<Reading>& kept, std::vector<T> Reading::*entries, metrics::SeriesId id,
               const Reading& now, Work work) -> std::optional<decltype(work(Window{}, seriesIn(entries, id)))> {
    std::lock_guard lock(mu);
    auto window = windowOf(kept, now);
    if (window.points.size() < 2 || !entry(window.points.back()->*entries, id)) return std::nullopt;
    return work(window, seriesIn(entries, id));
}

// The rate of one counter over the window: `count` gives its value in a
// reading (0 when the reading lacks it).
template <class Count>
Rate rateOf(const Window& window, Count count) {
    // Needs at least one point, since front() and back() are taken below; callers make sure of
    // two.
    Rate rate;
    std::uint64_t total = 0;
    const auto& points = window.points;
    for (std::size_t i = 1; i < points.size(); ++i) {
        auto gained = increase(count(*points[i - 1]), count(*points[i]));
        total += gained;
        // The step that ends at `now` is shorter than a whole interval, so it counts towards the
        // total but not the series: three kept readings plus `now` give two series values.
        if (i >= window.kept) continue;
        auto seconds = secondsBetween(*points[i - 1], *points[i]);
        rate.series.push_back(seconds > 0 ? gained / seconds : 0);
    }
    auto seconds = secondsBetween(*points.front(), *points.back());
    rate.perSecond = seconds > 0 ? total / seconds : 0;
    return rate;
}

// Adds what each cumulative count gained from `before` to `after` (a
// shorter `before` predates the later counts: they start from zero).
void addGains(std::vector<std::uint64_t>& gains, const std::vector<std::uint64_t>& before,
              const std::vector<std::uint64_t>& after) {
    for (std::size_t b = 0; b < gains.size() && b < after.size(); ++b)
        gains[b] += increase(b < before.size() ? before[b] : 0, after[b]);
}

template <std::size_t N>
void addGains(std::array<std::uint64_t, N>& gains, const std::array<std::uint64_t, N>& before,
              const std::array<std::uint64_t, N>& after) {
    for (std::size_t i = 0; i < N; ++i) gains[i] += increase(before[i], after[i]);
}

std::vector<std::uint64_t> cumulative(const metrics::HistogramTotals& histogram) {
    std::vector<std::uint64_t> within;
    std::uint64_t total = 0;
    for (auto count : histogram.buckets) within.push_back(total += count);
    return within;
}

}  // namespace

// With bounds 0.1, 0.5, 1 and cumulative counts 2, 8, 10, 10, q = 0.5 gives rank 5. The second
// bucket is the first to reach it and holds 6 answers above the 2 below it, so the result is 0.1 +
// 0.4 * 3 / 6 = 0.3.
std::optional<double> quantile(double q, const std::vector<double>& bounds,
                               const std::vector<std::uint64_t>& cumulative) {
    if (cumulative.empty() || cumulative.back() == 0 || bounds.empty()) return std::nullopt;
    double rank = q * static_cast<double>(cumulative.back());
    for (std::size_t i = 0; i < bounds.size() && i < cumulative.size(); ++i) {
        if (static_cast<double>(cumulative[i]) < rank) continue;
        double lower = i == 0 ? 0 : bounds[i - 1];
        double below = i == 0 ? 0 : static_cast<double>(cumulative[i - 1]);
        double inBucket = static_cast<double>(cumulative[i]) - below;
        // The bucket can be empty here only when the rank is 0, as for q = 0 with nothing in the
        // first bucket; the check avoids dividing by zero.
        return inBucket > 0 ? lower + (bounds[i] - lower) * (rank - below) / inBucket : bounds[i];
    }
    return bounds.back();
}

Reading readingOf(const metrics::Totals& totals, std::chrono::steady_clock::time_point at) {
    Reading reading{.at = at};
    for (const auto& listener : totals.listeners) reading.listenerRequests.push_back(listener.requestDuration.count());
    for (const auto& backend : totals.backends)
        reading.backends.push_back({.attempts = backend.attempts,
                                    .failures = backend.transportFailures + backend.answered5xx,
                                    .answersWithin = cumulative(backend.upstreamDuration),
                                    .answers = backend.answers,
                                    .retries = backend.retries});

    // Routes are labelled with their listener's name; a listener's queue is
    // its routes' added up.
    std::unordered_map<std::string_view, metrics::SeriesId> listenerIds;
    for (metrics::SeriesId id = 0; id < totals.listeners.size(); ++id)
        listenerIds.emplace(totals.listeners[id].listener, id);
    std::vector<metrics::HistogramTotals> waits(totals.listeners.size());
    reading.listenerQueues.resize(totals.listeners.size());
    for (const auto& route : totals.routes) {
        auto id = listenerIds.find(route.listener);
        if (id == listenerIds.end()) continue;
        reading.listenerQueues[id->second].busyRefusals += route.busyRefusals;
        auto& to = waits[id->second];
        for (std::size_t b = 0; b < to.buckets.size(); ++b) to.buckets[b] += route.queueWait.buckets[b];
    }
    for (std::size_t id = 0; id < waits.size(); ++id) reading.listenerQueues[id].waitsWithin = cumulative(waits[id]);
    return reading;
}

Reading readCounters() { return readingOf(metrics::sum(), std::chrono::steady_clock::now()); }

StatsRing::StatsRing(std::size_t intervals, std::vector<double> answerTimeBounds)
    : intervals_(intervals), bounds_(std::move(answerTimeBounds)) {}

void StatsRing::add(Reading reading) {
    std::lock_guard lock(mu_);
    // One reading more than the intervals, as n intervals have n + 1 ends.
    readings_.push_back(std::move(reading));
    while (readings_.size() > intervals_ + 1) readings_.pop_front();
}

std::optional<Rate> StatsRing::listener(metrics::SeriesId listener, const Reading& now) const {
    return figuresOf(mu_, readings_, &Reading::listenerRequests, listener, now,
                     [](const Window& window, auto requests) { return rateOf(window, requests); });
}

std::optional<BackendFigures> StatsRing::backend(metrics::SeriesId backend, const Reading& now) const {
    return figuresOf(mu_, readings_, &Reading::backends, backend, now, [&](const Window& window, auto of) {
        BackendFigures figures;
        figures.requests = rateOf(window, [&](const Reading& r) { return of(r).attempts; });
        std::uint64_t attempts = 0, failures = 0;
        std::vector<std::uint64_t> answersWithin(bounds_.size() + 1, 0);
        const auto& points = window.points;
        for (std::size_t i = 1; i < points.size(); ++i) {
            const auto& before = of(*points[i - 1]);
            const auto& after = of(*points[i]);
            attempts += increase(before.attempts, after.attempts);
            failures += increase(before.failures, after.failures);
            addGains(answersWithin, before.answersWithin, after.answersWithin);
            addGains(figures.answers, before.answers, after.answers);
            addGains(figures.retries, before.retries, after.retries);
        }
        if (attempts > 0) figures.errorRate = static_cast<double>(std::min(failures, attempts)) / attempts;
        figures.p50Seconds = quantile(0.5, bounds_, answersWithin);
        figures.p99Seconds = quantile(0.99, bounds_, answersWithin);
        return figures;
    });
}

std::optional<QueueFigures> StatsRing::queue(metrics::SeriesId listener, const Reading& now) const {
    return figuresOf(mu_, readings_, &Reading::listenerQueues, listener, now, [&](const Window& window, auto of) {
        QueueFigures figures;
        figures.busyPerSecond = rateOf(window, [&](const Reading& r) { return of(r).busyRefusals; }).perSecond;
        std::vector<std::uint64_t> waitsWithin(bounds_.size() + 1, 0);
        for (std::size_t i = 1; i < window.points.size(); ++i)
            addGains(waitsWithin, of(*window.points[i - 1]).waitsWithin, of(*window.points[i]).waitsWithin);
        figures.p99Seconds = quantile(0.99, bounds_, waitsWithin);
        return figures;
    });
}

StatsSampler::StatsSampler(std::function<Reading()> read, std::chrono::seconds interval, std::size_t intervals,
                           std::vector<double> answerTimeBounds)
    : read_(std::move(read)),
      interval_(interval),
      ring_(intervals, std::move(answerTimeBounds)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// Waits for a reading in progress to finish, and does nothing more on a second call. It must not
// be called from read_, which runs on the thread being joined.
void StatsSampler::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void StatsSampler::run(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // The body runs before the first wait, so a reading is taken at once. wait_for returns false
    // on a timeout, which loops again, and true once a stop is requested, which ends the thread.
    // The mutex guards no data; the wait merely needs a lock.
    do {
        ring_.add(read_());
    } while (!wake.wait_for(lock, stop, interval_, [&] { return stop.stop_requested(); }));
}

}  // namespace junction::admin
