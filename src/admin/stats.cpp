/*
 * Turns cumulative counters into rates, error shares and quantiles over a sliding window.
 * StatsSampler's thread calls its read function once per interval and adds the result to
 * StatsRing, which drops the oldest reading once it is full. A query locks the ring, lines up the
 * kept readings with the caller's fresh one, and adds up what each counter gained from one reading
 * to the next. The mutex is shared by the sampler's writes and the queries.
 */
#include "admin/stats.hpp"

#include <algorithm>

namespace junction::admin {
namespace {

// What a counter gained between two readings. Counters only grow, but a
// reading on one thread may miss the last increments another thread's
// reading saw: that is no gain, not a wrap-around.
std::uint64_t increase(std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; }

double secondsBetween(const Reading& a, const Reading& b) {
    return std::chrono::duration<double>(b.at - a.at).count();
}

// The entry of a series in a reading, or null when the reading predates it.
template <class T>
const T* entry(const std::vector<T>& entries, metrics::SeriesId id) {
    return id < entries.size() ? &entries[id] : nullptr;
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
    for (const auto& backend : totals.backends) {
        BackendReading& b = reading.backends.emplace_back(BackendReading{
            .attempts = backend.attempts, .failures = backend.transportFailures + backend.answered5xx});
        std::uint64_t within = 0;
        // Running sums turn separate bucket counts into cumulative ones: 2, 6, 2 become 2, 8, 10.
        for (auto count : backend.upstreamDuration.buckets) b.answersWithin.push_back(within += count);
    }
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
    std::lock_guard lock(mu_);
    auto window = windowOf(readings_, now);
    // The newest point decides whether the series exists. Older points may lack it and then count
    // as 0, so its whole first value shows up as a gain.
    if (window.points.size() < 2 || !entry(window.points.back()->listenerRequests, listener)) return std::nullopt;
    return rateOf(window, [&](const Reading& r) {
        auto n = entry(r.listenerRequests, listener);
        return n ? *n : 0;
    });
}

std::optional<BackendFigures> StatsRing::backend(metrics::SeriesId backend, const Reading& now) const {
    std::lock_guard lock(mu_);
    auto window = windowOf(readings_, now);
    if (window.points.size() < 2 || !entry(window.points.back()->backends, backend)) return std::nullopt;
    // Static because the lambda below returns a reference to it; its zero counters and empty
    // answersWithin stand in for a reading without this backend.
    static const BackendReading none;
    auto of = [&](const Reading& r) -> const BackendReading& {
        auto b = entry(r.backends, backend);
        return b ? *b : none;
    };

    BackendFigures figures;
    figures.requests = rateOf(window, [&](const Reading& r) { return of(r).attempts; });
    std::uint64_t attempts = 0, failures = 0;
    // One slot per bound and a last one for all answers, the layout quantile() expects.
    std::vector<std::uint64_t> answersWithin(bounds_.size() + 1, 0);
    const auto& points = window.points;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const auto& before = of(*points[i - 1]);
        const auto& after = of(*points[i]);
        attempts += increase(before.attempts, after.attempts);
        failures += increase(before.failures, after.failures);
        for (std::size_t b = 0; b < answersWithin.size() && b < after.answersWithin.size(); ++b) {
            auto was = b < before.answersWithin.size() ? before.answersWithin[b] : 0;
            answersWithin[b] += increase(was, after.answersWithin[b]);
        }
    }
    // Capped so that the rate never exceeds 1, even if the failures gained outnumber the attempts.
    if (attempts > 0) figures.errorRate = static_cast<double>(std::min(failures, attempts)) / attempts;
    figures.p50Seconds = quantile(0.5, bounds_, answersWithin);
    figures.p99Seconds = quantile(0.99, bounds_, answersWithin);
    return figures;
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
