#include "admin/stats.hpp"

#include <algorithm>

namespace junction::admin {
namespace {

// What a counter gained between two readings; a counter that went back
// started again from zero (a backend that left and came back).
std::uint64_t increase(std::uint64_t before, std::uint64_t after) { return after >= before ? after - before : after; }

double secondsBetween(const Reading& a, const Reading& b) {
    return std::chrono::duration<double>(b.at - a.at).count();
}

template <class Map>
const typename Map::mapped_type* find(const Map& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// The rate of one counter over the readings: `count` gives its value in a
// reading (0 when the reading lacks it).
template <class Count>
Rate rateOf(const std::deque<Reading>& readings, Count count) {
    Rate rate;
    std::uint64_t total = 0;
    for (std::size_t i = 1; i < readings.size(); ++i) {
        auto gained = increase(count(readings[i - 1]), count(readings[i]));
        auto seconds = secondsBetween(readings[i - 1], readings[i]);
        rate.series.push_back(seconds > 0 ? gained / seconds : 0);
        total += gained;
    }
    auto seconds = secondsBetween(readings.front(), readings.back());
    rate.perSecond = seconds > 0 ? total / seconds : 0;
    return rate;
}

}  // namespace

std::optional<double> quantile(double q, const std::vector<double>& bounds,
                               const std::vector<std::uint64_t>& cumulative) {
    if (cumulative.empty() || cumulative.back() == 0 || bounds.empty()) return std::nullopt;
    double rank = q * static_cast<double>(cumulative.back());
    for (std::size_t i = 0; i < bounds.size() && i < cumulative.size(); ++i) {
        if (static_cast<double>(cumulative[i]) < rank) continue;
        double lower = i == 0 ? 0 : bounds[i - 1];
        double below = i == 0 ? 0 : static_cast<double>(cumulative[i - 1]);
        double inBucket = static_cast<double>(cumulative[i]) - below;
        return inBucket > 0 ? lower + (bounds[i] - lower) * (rank - below) / inBucket : bounds[i];
    }
    return bounds.back();
}

StatsRing::StatsRing(std::size_t intervals, std::vector<double> answerTimeBounds)
    : intervals_(intervals), bounds_(std::move(answerTimeBounds)) {}

void StatsRing::add(Reading reading) {
    std::lock_guard lock(mu_);
    readings_.push_back(std::move(reading));
    while (readings_.size() > intervals_ + 1) readings_.pop_front();
}

std::optional<Rate> StatsRing::listener(const std::string& listen) const {
    std::lock_guard lock(mu_);
    if (readings_.size() < 2 || !find(readings_.back().listenerRequests, listen)) return std::nullopt;
    return rateOf(readings_, [&](const Reading& r) {
        auto n = find(r.listenerRequests, listen);
        return n ? *n : 0;
    });
}

std::optional<BackendFigures> StatsRing::backend(const std::string& label) const {
    std::lock_guard lock(mu_);
    if (readings_.size() < 2 || !find(readings_.back().backends, label)) return std::nullopt;
    static const BackendReading none;
    auto of = [&](const Reading& r) -> const BackendReading& {
        auto b = find(r.backends, label);
        return b ? *b : none;
    };

    BackendFigures figures;
    figures.requests = rateOf(readings_, [&](const Reading& r) { return of(r).attempts; });
    std::uint64_t attempts = 0, failures = 0;
    std::vector<std::uint64_t> answersWithin(bounds_.size() + 1, 0);
    for (std::size_t i = 1; i < readings_.size(); ++i) {
        const auto& before = of(readings_[i - 1]);
        const auto& after = of(readings_[i]);
        attempts += increase(before.attempts, after.attempts);
        failures += increase(before.failures, after.failures);
        for (std::size_t b = 0; b < answersWithin.size() && b < after.answersWithin.size(); ++b) {
            auto was = b < before.answersWithin.size() ? before.answersWithin[b] : 0;
            answersWithin[b] += increase(was, after.answersWithin[b]);
        }
    }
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

void StatsSampler::run(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    do {
        ring_.add(read_());
    } while (!wake.wait_for(lock, stop, interval_, [&] { return stop.stop_requested(); }));
}

}  // namespace junction::admin
