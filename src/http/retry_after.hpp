#pragma once
// How long an answer asks its client to wait before the next request.
#include <chrono>
#include <optional>
#include <string_view>

namespace junction::http {

// Longest wait taken from an answer: a day.
inline constexpr std::chrono::seconds longestRetryAfter{86'400};

// The wait an answer asks for, from its header values (empty when absent):
// Retry-After as delta-seconds or as an HTTP-date (IMF-fixdate, RFC 850 or
// asctime form) counted from the answer's Date when that is a valid
// HTTP-date, else from `now`; when Retry-After gives none, retry-after-ms in
// milliseconds. None when neither holds a valid value. At most
// longestRetryAfter; a date already past gives 0.
std::optional<std::chrono::milliseconds> retryAfter(std::string_view retryAfterValue,
                                                    std::string_view retryAfterMsValue, std::string_view dateValue,
                                                    std::chrono::system_clock::time_point now);

// The instant an HTTP-date names, in any of its three forms; none when the
// text is not one. A two-digit RFC 850 year is the latest year ending in
// those digits that lies at most 50 years after `now`.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace junction::http
