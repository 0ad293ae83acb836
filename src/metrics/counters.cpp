/*
 * Holds the process-wide registry behind the per-thread counters. A thread's first count goes
 * through attach, which has the registry allocate its counters and caches the pointer, so later
 * counts skip the lock. Series labels become dense ids, and sum lays out one entry per id before
 * adding each thread's figures at the same index. Reload figures live outside the registry in
 * shared atomics and are merged in last.
 */
#include "metrics/counters.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace junction::metrics {
namespace {

using std::chrono::nanoseconds;

// Converted at compile time so that observe compares integers only. Adding 0.5 before the cast
// rounds to nearest, in case a product falls just short of a whole number: 0.0025 s becomes
// 2,500,000 ns.
constexpr auto bucketBoundsInNanoseconds = [] {
    std::array<std::int64_t, durationBucketBounds.size()> bounds{};
    for (std::size_t i = 0; i < bounds.size(); ++i)
        bounds[i] = static_cast<std::int64_t>(durationBucketBounds[i] * 1e9 + 0.5);
    return bounds;
}();

// Labels of one kind of series with their ids, in id order.
class SeriesNames {
public:
    SeriesId idOf(std::string key) {
        // The id offered is the number of keys so far, so the third distinct key gets 2 and its
        // label lands at keys_[2]. For a known key nothing is inserted and the earlier id comes
        // back.
        auto [entry, added] = ids_.try_emplace(std::move(key), static_cast<SeriesId>(keys_.size()));
        if (added) keys_.push_back(entry->first);
        return entry->second;
    }
    const std::vector<std::string>& keys() const { return keys_; }

private:
    std::unordered_map<std::string, SeriesId> ids_;
    std::vector<std::string> keys_;
};

// A route's key joins its two labels with a byte no label holds.
constexpr char routeKeySeparator = '\0';

void addHistogram(HistogramTotals& to, const Histogram& from) {
    for (std::size_t i = 0; i < from.buckets.size(); ++i) to.buckets[i] += from.buckets[i].read();
    to.sumSeconds += static_cast<double>(from.sumNanoseconds.read()) / 1e9;
}

template <std::size_t N>
void addCounters(std::array<std::uint64_t, N>& to, const std::array<Counter, N>& from) {
    for (std::size_t i = 0; i < N; ++i) to[i] += from[i].read();
}

// The registry of threads and series. Its lock is taken when a thread first
// counts, when a table registers its series and when counters are summed;
// never on a request's path.
class Registry {
public:
    static Registry& instance() {
        static auto* registry = new Registry;  // never destroyed: threads may end after main
        return *registry;
    }

    // The counters of a thread that has not counted yet. They outlive the
    // thread, so that its counts stay in the sums (a process starts few threads).
    ThreadCounters* enter() {
        std::lock_guard lock(mu_);
        // The vector holds pointers, so its growth never moves the counters that a running thread
        // has cached.
        return threads_.emplace_back(std::make_unique<ThreadCounters>()).get();
    }

    SeriesId route(std::string_view listener, std::string_view route) {
        std::string key;
        // Without the separator, labels "a" and "bc" would share a key, and so a series, with "ab"
        // and "c".
        key.append(listener).push_back(routeKeySeparator);
        key.append(route);
        std::lock_guard lock(mu_);
        return routes_.idOf(std::move(key));
    }
    SeriesId listener(std::string_view listener) {
        std::lock_guard lock(mu_);
        return listeners_.idOf(std::string(listener));
    }
    SeriesId backend(std::string_view backend) {
        std::lock_guard lock(mu_);
        return backends_.idOf(std::string(backend));
    }

    Totals sum() {
        Totals totals;
        // Held throughout, so no series or thread is added between laying out the entries and
        // summing. It does not pause the counting threads, so figures taken within one sum may be
        // a few increments apart.
        std::lock_guard lock(mu_);
        for (const auto& key : routes_.keys()) {
            auto separator = key.find(routeKeySeparator);
            totals.routes.push_back({key.substr(0, separator), key.substr(separator + 1)});
        }
        for (const auto& key : listeners_.keys()) totals.listeners.push_back({key});
        for (const auto& key : backends_.keys()) totals.backends.push_back({key});
        for (const auto& counters : threads_) add(totals, *counters);
        return totals;
    }

    Activity activity() {
        Activity activity;
        std::lock_guard lock(mu_);
        // One thread's gauge may be negative when it took down what another put up; only the total
        // over the threads means anything.
        for (const auto& counters : threads_) {
            activity.connectionsOpen += counters->connectionsOpen.read();
            activity.requestsInFlight += counters->requestsInFlight.read();
        }
        return activity;
    }

private:
    // Needs the registry's lock held and the totals' vectors already filled in id order, since it
    // indexes them by series id.
    static void add(Totals& totals, const ThreadCounters& counters) {
        totals.connectionsOpen += counters.connectionsOpen.read();
        totals.requestsInFlight += counters.requestsInFlight.read();
        totals.receivedBytes += counters.receivedBytes.read();
        totals.sentBytes += counters.sentBytes.read();
        for (SeriesId id = 0; id < totals.routes.size(); ++id) {
            // Null when this thread has not yet touched the segment that holds the id, in which
            // case it has nothing to add.
            const auto* route = counters.routes.find(id);
            if (!route) continue;
            auto& to = totals.routes[id];
            addCounters(to.requests, route->requests);
            to.busyRefusals += route->busyRefusals.read();
            addHistogram(to.queueWait, route->queueWait);
        }
        for (SeriesId id = 0; id < totals.listeners.size(); ++id)
            if (const auto* listener = counters.listeners.find(id))
                addHistogram(totals.listeners[id].requestDuration, listener->requestDuration);
        for (SeriesId id = 0; id < totals.backends.size(); ++id) {
            const auto* backend = counters.backends.find(id);
            if (!backend) continue;
            auto& to = totals.backends[id];
            to.attempts += backend->attempts.read();
            to.transportFailures += backend->transportFailures.read();
            to.answered5xx += backend->answered5xx.read();
            to.cooldowns += backend->cooldowns.read();
            addHistogram(to.upstreamDuration, backend->upstreamDuration);
            addCounters(to.answers, backend->answers);
            addCounters(to.retries, backend->retries);
        }
    }

    std::mutex mu_;  // guards everything below
    std::vector<std::unique_ptr<ThreadCounters>> threads_;
    SeriesNames routes_, listeners_, backends_;
};

std::atomic<std::uint64_t> reloadsSucceeded{0};
std::atomic<std::uint64_t> reloadsFailed{0};
std::atomic<std::int64_t> configurationLoadedAtMilliseconds{0};

}  // namespace

namespace detail {

// Null until the thread first counts. The constant initializer lets local() test it without
// running any set-up for the thread.
constinit thread_local ThreadCounters* current = nullptr;

ThreadCounters& attach() {
    current = Registry::instance().enter();
    return *current;
}

}  // namespace detail

void Histogram::observe(nanoseconds duration) {
    // Finds the first bound not below the duration, so bounds are inclusive: exactly 1 ms falls in
    // bucket 0 and 3 ms in bucket 2 (up to 5 ms). Past 60 s the search ends at index 15, the extra
    // last bucket.
    auto bucket =
        std::ranges::lower_bound(bucketBoundsInNanoseconds, duration.count()) - bucketBoundsInNanoseconds.begin();
    buckets[static_cast<std::size_t>(bucket)].add();
    // A negative duration adds nothing here, as the cast to unsigned would turn it into a huge
    // number; it still counts in bucket 0.
    sumNanoseconds.add(static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)));
}

std::size_t statusClass(int status) {
    // Handled first, because the clamp below would put 0 among the 2xx.
    if (status == 0) return 2;
    // 404 gives 4 - 2 = 2. Classes outside 2 to 5 go to the nearest end: 101 counts as 2xx, 700 as
    // 5xx.
    return static_cast<std::size_t>(std::clamp(status / 100, 2, 5) - 2);
}

std::uint64_t HistogramTotals::count() const {
    std::uint64_t total = 0;
    for (auto n : buckets) total += n;
    return total;
}

SeriesId routeSeries(std::string_view listener, std::string_view route) {
    return Registry::instance().route(listener, route);
}
SeriesId listenerSeries(std::string_view listener) { return Registry::instance().listener(listener); }
SeriesId backendSeries(std::string_view backend) { return Registry::instance().backend(backend); }

void countReload(bool succeeded) {
    (succeeded ? reloadsSucceeded : reloadsFailed).fetch_add(1, std::memory_order_relaxed);
    // A failed reload leaves the load time alone, since the earlier configuration stays in force.
    if (succeeded) markConfigurationLoaded();
}

void markConfigurationLoaded() {
    // The wall clock, because the time is reported as Unix time.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    configurationLoadedAtMilliseconds.store(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                                            std::memory_order_relaxed);
}

Totals sum() {
    Totals totals = Registry::instance().sum();
    // Read after the registry's lock is released, so a reload that finishes in between may already
    // show here.
    totals.reloadsSucceeded = reloadsSucceeded.load(std::memory_order_relaxed);
    totals.reloadsFailed = reloadsFailed.load(std::memory_order_relaxed);
    totals.configurationLoadedAt =
        static_cast<double>(configurationLoadedAtMilliseconds.load(std::memory_order_relaxed)) / 1e3;
    return totals;
}

Activity activity() { return Registry::instance().activity(); }

}  // namespace junction::metrics
