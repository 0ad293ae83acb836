#pragma once
// Text helpers shared by log lines and error messages.
#include <chrono>
#include <string>
#include <string_view>

namespace junction {

// Decodes one UTF-8 sequence at s[i] into rune; returns its length, or 0 when
// the bytes there are not valid UTF-8 (overlong, surrogate, out of range).
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& rune);

// The text in double quotes with backslash escapes for quotes, backslashes
// and non-printable characters; invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view text);

// Local time of day as "HH:MM:SS" (24-hour clock), no date.
std::string clockTime(std::chrono::system_clock::time_point t);

// A span of time as people read it in a log: "1h2m3.5s", "4.25s", "250ms",
// "12µs"; whole milliseconds from a millisecond up, whole microseconds below.
std::string humanDuration(std::chrono::nanoseconds d);

}  // namespace junction
