#pragma once
// The Prometheus text exposition format, version 0.0.4: families with their
// HELP and TYPE lines, samples with escaped labels, histograms as
// cumulative buckets with their sum and count.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/counters.hpp"

namespace junction::metrics {

inline constexpr std::string_view expositionContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class Exposition {
public:
    // Starts a family; its samples follow. `type`: counter, gauge or histogram.
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, Labels labels, double value);
    // name_bucket{..., le} for every bound and +Inf, name_sum and name_count.
    void histogram(std::string_view name, Labels labels, const HistogramTotals& totals);

    const std::string& text() const { return text_; }

private:
    void appendSample(std::string_view name, Labels labels, std::string_view le, std::string_view value);

    std::string text_;
};

}  // namespace junction::metrics
