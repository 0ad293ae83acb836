#include "metrics/exposition.hpp"

#include <cmath>

#include <fmt/format.h>

namespace junction::metrics {
namespace {

// Label values escape backslash, double quote and line feed; help texts
// backslash and line feed only.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quotes)
            out += "\\\"";
        else
            out += c;
    }
}

// Whole numbers without a fraction (counts stay exact up to 2^53), others
// in their shortest form that reads back the same.
std::string formatValue(double value) {
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value)) return "NaN";
    if (value == std::trunc(value) && std::fabs(value) < 1e15)
        return fmt::format("{}", static_cast<std::int64_t>(value));
    return fmt::format("{}", value);
}

}  // namespace

// Only the help text is escaped, so the name and type must already be valid in the format.
void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(text_), "# HELP {} ", name);
    appendEscaped(text_, help, false);
    fmt::format_to(std::back_inserter(text_), "\n# TYPE {} {}\n", name, type);
}

void Exposition::sample(std::string_view name, Labels labels, double value) {
    appendSample(name, labels, {}, formatValue(value));
}

// Buckets arrive as separate counts and leave as running totals: 2, 3, 1 are written as 2, 5, 6.
// The last total also serves as the count, so the +Inf bucket and _count agree.
void Exposition::histogram(std::string_view name, Labels labels, const HistogramTotals& totals) {
    std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < totals.buckets.size(); ++i) {
        cumulative += totals.buckets[i];
        auto le = i < durationBucketBounds.size() ? formatValue(durationBucketBounds[i]) : "+Inf";
        appendSample(bucket, labels, le, fmt::format("{}", cumulative));
    }
    appendSample(std::string(name) + "_sum", labels, {}, formatValue(totals.sumSeconds));
    appendSample(std::string(name) + "_count", labels, {}, fmt::format("{}", cumulative));
}

// An empty le means the sample has no such label. Without labels as well, the braces are left out.
void Exposition::appendSample(std::string_view name, Labels labels, std::string_view le, std::string_view value) {
    text_ += name;
    if (labels.size() > 0 || !le.empty()) {
        char separator = '{';
        auto appendLabel = [&](std::string_view key, std::string_view labelValue) {
            text_ += separator;
            text_ += key;
            text_ += "=\"";
            appendEscaped(text_, labelValue, true);
            text_ += '"';
            separator = ',';
        };
        for (const auto& [key, labelValue] : labels) appendLabel(key, labelValue);
        if (!le.empty()) appendLabel("le", le);
        text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
}

}  // namespace junction::metrics
