#pragma once
// What the process counts about its traffic, kept per thread and summed
// when read: for GET /ruv/metrics, and for anything else that reports rates
// (sample sum() every few seconds and subtract).
//
// Writing. Every thread that counts has its own ThreadCounters, local().
// Only that thread writes them, with a plain load and store (relaxed
// atomics: no locked instruction and no lock), so counting on a request's
// path costs a few instructions and touches no counter of another thread. Counters of a route, a listener or a backend
// sit in tables indexed by a series id, registered once when a routing table is compiled (routeSeries, listenerSeries,
// backendSeries). The same labels always give the same id, so a table compiled by a reload counts on where its
// predecessor left off, and a reader can match series across samples by id.
//
// Reading. sum() adds up the counters of every thread, those of threads
// that have ended included, into Totals: plain values, one entry per series
// id in id order. Counters only grow; the two gauges (open connections,
// requests in flight) go up and down. A reader on another thread may miss
// the last few increments of a writer, never more.
//
// Rates over a window: keep a small ring of Totals taken every few seconds.
// Between two of them, subtracting entry by entry (the same index is the
// same series; a later Totals may have more entries, which start from zero)
// gives the requests, failures and attempts of the interval, and the
// subtracted histogram buckets give percentiles of the durations within
// durationBucketBounds.
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace junction::metrics {

// A count that only grows. Written by its owner thread only.
class Counter {
public:
    void add(std::uint64_t n = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    std::uint64_t read() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// A level that goes up and down. Written by its owner thread only; a thread
// may take down what another put up (the sum is what counts).
class Gauge {
public:
    void add(std::int64_t n) { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    std::int64_t read() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value_{0};
};

// Upper bounds, in seconds, of the buckets of every duration histogram; a
// last bucket takes everything longer. From a millisecond (a backend on the
// same host) to a minute (a slow paid API).
inline constexpr std::array<double, 15> durationBucketBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                0.5,   1,      2.5,   5,    10,    30,   60};

class Histogram {
public:
    void observe(std::chrono::nanoseconds duration);

    // Counts per bucket, not cumulative; the last one is above every bound.
    std::array<Counter, durationBucketBounds.size() + 1> buckets;
    Counter sumNanoseconds;
};

// The status class of a response as counted: 2xx, 3xx, 4xx or 5xx (index 0
// to 3). A request whose client left before any status was chosen (status
// 0) counts as 4xx, as a proxy's "client closed the request" does.
inline constexpr std::array<std::string_view, 4> statusClassNames = {"2xx", "3xx", "4xx", "5xx"};
std::size_t statusClass(int status);

// The class of a status a backend answered: 1xx to 5xx (index 0 to 4).
inline constexpr std::array<std::string_view, 5> answerClassNames = {"1xx", "2xx", "3xx", "4xx", "5xx"};
inline constexpr std::size_t answerClass(int status) {
    return static_cast<std::size_t>(status < 100 ? 0 : status >= 600 ? 4 : status / 100 - 1);
}

// Why forwarding sent a request once more; the value indexes
// BackendCounters::retries and retryReasonNames.
enum class RetryReason {
    transport,  // failed over to another backend after a transport failure
    status,     // failed over after an answer whose status the listener retries on
    resent,     // sent again to the same backend, e.g. after a refused HTTP/2 stream
};
inline constexpr std::array<std::string_view, 3> retryReasonNames = {"transport", "status", "resent"};

struct RouteCounters {
    std::array<Counter, statusClassNames.size()> requests;  // by statusClass
    Counter busyRefusals;  // answered 503 because every backend was at its limit of attempts in flight
    // The wait for a free slot, observed once per request that waited,
    // whether it got one or not.
    Histogram queueWait;
};

struct ListenerCounters {
    Histogram requestDuration;  // from dispatch until the whole answer is handed to the client's connection
};

struct BackendCounters {
    Counter attempts;            // forwarding attempts sent to the backend
    Counter transportFailures;   // attempts that got no answer
    Counter answered5xx;         // attempts answered with a status of 500 or more
    Counter cooldowns;           // cooldowns started
    Histogram upstreamDuration;  // from sending the request to the answer's head
    // Attempts by the class of the status they recorded: the final one, or
    // the first informational one when no final status came (answerClass).
    std::array<Counter, answerClassNames.size()> answers;
    std::array<Counter, retryReasonNames.size()> retries;  // by RetryReason
};

using SeriesId = std::uint32_t;

// The counters of each series id, created by the owner thread when it first
// counts for that id, in segments that never move: readers on other threads
// find them without a lock.
template <class T>
class SeriesTable {
public:
    SeriesTable() = default;
    SeriesTable(const SeriesTable&) = delete;
    SeriesTable& operator=(const SeriesTable&) = delete;
    ~SeriesTable() {
        for (auto& segment : segments_) delete[] segment.load(std::memory_order_relaxed);
    }

    // Owner thread only.
    T& at(SeriesId id) {
        auto [segment, offset] = locate(id);
        T* cells = segments_[segment].load(std::memory_order_relaxed);
        if (!cells) [[unlikely]] {
            cells = new T[firstSegmentSize << segment]();
            segments_[segment].store(cells, std::memory_order_release);
        }
        return cells[offset];
    }
    // Any thread: the counters of `id`, or null while the owner has not counted for it.
    const T* find(SeriesId id) const {
        auto [segment, offset] = locate(id);
        const T* cells = segments_[segment].load(std::memory_order_acquire);
        return cells ? cells + offset : nullptr;
    }

private:
    // Segment k holds firstSegmentSize << k ids, so 32 segments cover every id.
    static constexpr std::uint64_t firstSegmentSize = 16;
    static std::pair<std::size_t, std::uint64_t> locate(SeriesId id) {
        std::uint64_t slot = id / firstSegmentSize + 1;
        std::size_t segment = static_cast<std::size_t>(std::bit_width(slot) - 1);
        return {segment, id - firstSegmentSize * ((std::uint64_t{1} << segment) - 1)};
    }
    std::array<std::atomic<T*>, 32> segments_{};
};

// One thread's counters, on cache lines of their own.
struct alignas(64) ThreadCounters {
    Gauge connectionsOpen;   // client connections
    Gauge requestsInFlight;  // see RequestInFlight
    Counter receivedBytes;   // read from client connections
    Counter sentBytes;       // written to client connections
    SeriesTable<RouteCounters> routes;
    SeriesTable<ListenerCounters> listeners;
    SeriesTable<BackendCounters> backends;
};

namespace detail {
extern constinit thread_local ThreadCounters* current;
ThreadCounters& attach();
}  // namespace detail

// The calling thread's counters, created on its first use. They outlive the
// thread, so that what it counted stays in the sums.
inline ThreadCounters& local() {
    ThreadCounters* counters = detail::current;
    return counters ? *counters : detail::attach();
}

// Series ids, by their labels. Taken when tables are compiled, never per request.
SeriesId routeSeries(std::string_view listener, std::string_view route);  // route: the log's label
SeriesId listenerSeries(std::string_view listener);
SeriesId backendSeries(std::string_view backend);  // host:port, as in the log

// Holds one request in flight for as long as it lives: what a graceful stop
// waits for. Work that must finish before the process may exit (a request,
// a tunnel) holds one; create and destroy it on the same thread.
class RequestInFlight {
public:
    RequestInFlight() : counters_(local()) { counters_.requestsInFlight.add(1); }
    ~RequestInFlight() { counters_.requestsInFlight.add(-1); }
    RequestInFlight(const RequestInFlight&) = delete;
    RequestInFlight& operator=(const RequestInFlight&) = delete;

private:
    ThreadCounters& counters_;
};

// Configuration changes (uploads and reloads by signal). Rare: shared atomics.
void countReload(bool succeeded);
// The configuration in force was loaded now (start-up, or a reload that took effect).
void markConfigurationLoaded();

// ---- Reading ----

struct HistogramTotals {
    std::array<std::uint64_t, durationBucketBounds.size() + 1> buckets{};  // not cumulative
    double sumSeconds = 0;
    std::uint64_t count() const;
};

struct RouteTotals {
    std::string listener, route;
    std::array<std::uint64_t, statusClassNames.size()> requests{};
    std::uint64_t busyRefusals = 0;
    HistogramTotals queueWait;
};

struct ListenerTotals {
    std::string listener;
    HistogramTotals requestDuration;
};

struct BackendTotals {
    std::string backend;
    std::uint64_t attempts = 0, transportFailures = 0, answered5xx = 0, cooldowns = 0;
    HistogramTotals upstreamDuration;
    std::array<std::uint64_t, answerClassNames.size()> answers{};
    std::array<std::uint64_t, retryReasonNames.size()> retries{};
};

struct Totals {
    std::int64_t connectionsOpen = 0;
    std::int64_t requestsInFlight = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t sentBytes = 0;
    std::vector<RouteTotals> routes;  // index: series id
    std::vector<ListenerTotals> listeners;
    std::vector<BackendTotals> backends;
    std::uint64_t reloadsSucceeded = 0;
    std::uint64_t reloadsFailed = 0;
    double configurationLoadedAt = 0;  // Unix time in seconds; 0 before the first load
};

// Every thread's counters added up.
Totals sum();

// The two gauges alone, cheaper than sum(): what a graceful stop polls.
struct Activity {
    std::int64_t connectionsOpen = 0;
    std::int64_t requestsInFlight = 0;
    bool idle() const { return connectionsOpen <= 0 && requestsInFlight <= 0; }
};
Activity activity();

}  // namespace junction::metrics
