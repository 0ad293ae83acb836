/*
 * Checks the text form of metrics: an Exposition collects families, samples and histograms in call
 * order, and text() returns the result. One test compares the whole output, the other looks for
 * single lines of a histogram.
 */
#include <gtest/gtest.h>

#include "metrics/exposition.hpp"

namespace junction::metrics {
namespace {

TEST(ExpositionTest, FamiliesSamplesAndEscapes) {
    Exposition out;
    out.family("x_total", "counter", "Help with a \\ backslash\nand a line \"quoted\".");
    out.sample("x_total", {{"a", "plain"}, {"b", "q\"uote \\ back\nline"}}, 3);
    out.sample("x_total", {}, 0.25);
    out.sample("x_total", {{"a", ""}}, 1e20);
    // Help text escapes the backslash and the line feed but leaves quotes alone, while label
    // values escape all three.
    EXPECT_EQ(out.text(),
              "# HELP x_total Help with a \\\\ backslash\\nand a line \"quoted\".\n"
              "# TYPE x_total counter\n"
              "x_total{a=\"plain\",b=\"q\\\"uote \\\\ back\\nline\"} 3\n"
              "x_total 0.25\n"
              "x_total{a=\"\"} 1e+20\n");
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeWithSumAndCount) {
    // The totals hold separate counts per bucket and the output adds them up: 2 up to 0.5 s, 2 + 1
    // = 3 from 1 s to 60 s, and 4 at +Inf.
    HistogramTotals totals;
    totals.buckets[0] = 2;                            // <= 1 ms
    totals.buckets[9] = 1;                            // <= 1 s
    totals.buckets[durationBucketBounds.size()] = 1;  // longer than every bound
    totals.sumSeconds = 90.5;
    Exposition out;
    out.histogram("d_seconds", {{"l", "x"}}, totals);
    const auto& text = out.text();
    for (const char* line :
         {"d_seconds_bucket{l=\"x\",le=\"0.001\"} 2\n", "d_seconds_bucket{l=\"x\",le=\"0.5\"} 2\n",
          "d_seconds_bucket{l=\"x\",le=\"1\"} 3\n", "d_seconds_bucket{l=\"x\",le=\"60\"} 3\n",
          "d_seconds_bucket{l=\"x\",le=\"+Inf\"} 4\n", "d_seconds_sum{l=\"x\"} 90.5\n", "d_seconds_count{l=\"x\"} 4\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
    // One line per bound plus +Inf, sum and count, so histogram() itself writes no HELP or TYPE
    // line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(durationBucketBounds.size() + 3));
}

}  // namespace
}  // namespace junction::metrics
