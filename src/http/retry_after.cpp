#include "http/retry_after.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "http/header_map.hpp"

namespace junction::http {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> dayNames = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> longDayNames = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                          "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads an HTTP-date from left to right; every step fails on anything but
// exactly what the grammar allows there (names are case-sensitive).
class DateReader {
public:
    explicit DateReader(std::string_view text) : rest_(text) {}

    bool literal(std::string_view expected) {
        if (!rest_.starts_with(expected)) return false;
        rest_.remove_prefix(expected.size());
        return true;
    }
    // Exactly `count` digits.
    bool digits(std::size_t count, int& value) {
        if (rest_.size() < count) return false;
        value = 0;
        for (char c : rest_.substr(0, count)) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        rest_.remove_prefix(count);
        return true;
    }
    // One of `names`; `index` is its position.
    bool name(std::span<const std::string_view> names, int& index) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        return false;
    }
    bool timeOfDay(int& hour, int& minute, int& second) {
        return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") && digits(2, second);
    }
    bool atEnd() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool readImfFixdate(std::string_view text, Fields& f) {
    DateReader in(text);
    int weekday;
    return in.name(dayNames, weekday) && in.literal(", ") && in.digits(2, f.day) && in.literal(" ") &&
           in.name(monthNames, f.month) && in.literal(" ") && in.digits(4, f.year) && in.literal(" ") &&
           in.timeOfDay(f.hour, f.minute, f.second) && in.literal(" GMT") && in.atEnd();
}

// "Sunday, 06-Nov-94 08:49:37 GMT", the year still of two digits.
bool readRfc850(std::string_view text, Fields& f) {
    DateReader in(text);
    int weekday;
    return in.name(longDayNames, weekday) && in.literal(", ") && in.digits(2, f.day) && in.literal("-") &&
           in.name(monthNames, f.month) && in.literal("-") && in.digits(2, f.year) && in.literal(" ") &&
           in.timeOfDay(f.hour, f.minute, f.second) && in.literal(" GMT") && in.atEnd();
}

// "Sun Nov  6 08:49:37 1994"
bool readAsctime(std::string_view text, Fields& f) {
    DateReader in(text);
    int weekday;
    return in.name(dayNames, weekday) && in.literal(" ") && in.name(monthNames, f.month) && in.literal(" ") &&
           (in.digits(2, f.day) || (in.literal(" ") && in.digits(1, f.day))) && in.literal(" ") &&
           in.timeOfDay(f.hour, f.minute, f.second) && in.literal(" ") && in.digits(4, f.year) && in.atEnd();
}

// The value of a run of digits, held at the type's limit; none for anything else.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, c - '0', &value))
            value = std::numeric_limits<std::uint64_t>::max();
    }
    return value;
}

// `count` units, at most longestRetryAfter.
milliseconds atMostLongest(std::uint64_t count, milliseconds unit) {
    auto most = static_cast<std::uint64_t>(milliseconds(longestRetryAfter) / unit);
    return unit * static_cast<std::int64_t>(std::min(count, most));
}

// From `from`, `fraction` into its second, to `until`: within 0 and
// longestRetryAfter. Compared in whole seconds first, since the years an
// HTTP-date may name lie far beyond what a count of nanoseconds holds.
milliseconds waitUntil(sys_seconds until, sys_seconds from, nanoseconds fraction = {}) {
    auto ahead = until - from;
    if (ahead <= 0s) return 0ms;
    if (ahead > longestRetryAfter) return longestRetryAfter;
    return ceil<milliseconds>(ahead - fraction);
}

}  // namespace

std::optional<sys_seconds> parseHttpDate(std::string_view text, system_clock::time_point now) {
    Fields f;
    if (readRfc850(text, f)) {
        int thisYear = static_cast<int>(year_month_day(floor<days>(now)).year());
        f.year += thisYear - thisYear % 100;
        if (f.year > thisYear + 50) f.year -= 100;
    } else if (!readImfFixdate(text, f) && !readAsctime(text, f)) {
        return std::nullopt;
    }
    year_month_day date{year(f.year), month(static_cast<unsigned>(f.month + 1)), day(static_cast<unsigned>(f.day))};
    // 60 seconds: a leap second.
    if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
    return sys_days(date) + hours(f.hour) + minutes(f.minute) + seconds(f.second);
}

std::optional<milliseconds> retryAfter(std::string_view retryAfterValue, std::string_view retryAfterMsValue,
                                       std::string_view dateValue, system_clock::time_point now) {
    retryAfterValue = trimHeaderSpace(retryAfterValue);
    if (auto delta = decimal(retryAfterValue)) return atMostLongest(*delta, 1s);
    if (auto until = parseHttpDate(retryAfterValue, now)) {
        // Counted from the answer's own clock when it gives one: a backend
        // whose clock is off still asks for the wait it means.
        auto sent = parseHttpDate(trimHeaderSpace(dateValue), now);
        if (sent) return waitUntil(*until, *sent);
        auto nowSeconds = floor<seconds>(now);
        return waitUntil(*until, nowSeconds, now - nowSeconds);
    }
    if (auto ms = decimal(trimHeaderSpace(retryAfterMsValue))) return atMostLongest(*ms, 1ms);
    return std::nullopt;
}

}  // namespace junction::http
