#pragma once
// The process logger: every message becomes one line on standard error,
// prefixed with the local "YYYY/MM/DD HH:MM:SS ". Logging never waits for
// standard error: lines go whole, in order, to a queue in memory that a
// thread of the logger's own writes out, so lines of concurrent requests
// never interleave. When standard error stalls and the queue holds
// queueLimitBytes, further lines are dropped and counted; once the queue
// has room again, "[warn] log: N line(s) dropped while standard error was
// blocked" stands where they would have been.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log/error.hpp"

namespace junction::log {

inline constexpr std::size_t queueLimitBytes = std::size_t{4} << 20;

// Logs one line (a line feed is added when the message lacks one).
void line(std::string_view message);
// Logs one line made of `parts` put together, without a formatting pass:
// for the lines logged on every request.
void line(std::initializer_list<std::string_view> parts);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer message;  // on the stack for lines of usual length
    fmt::vformat_to(std::back_inserter(message), format, fmt::make_format_args(args...));
    line({message.data(), message.size()});
}

// Writes out what is queued, then the line (never dropped), and ends the
// process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    fatal(fmt::vformat(format, fmt::make_format_args(args...)));
}

// Writes out every line logged so far and ends the process with `status`.
// A standard error that stays blocked is waited for a few seconds at most.
[[noreturn]] void exitProcess(int status);

// Waits until every line this thread logged so far (gathered ones included)
// and every line queued before them has been written; false when `limit`
// passed first.
bool flush(std::chrono::milliseconds limit);

// Lines dropped since the start because the queue was full.
std::uint64_t linesDropped();

// The access log: lines formatted by the caller, without a prefix, queued
// with the log's own. Opened (appending, created when missing) before the
// workers start; "-" writes them to standard error, in order with the log.
Result<void> openAccessLog(const std::string& path);
bool accessLogOpen();
// Logs one access line; a line feed is added.
void accessLine(std::string_view record);

// Gathers the lines this thread logs and queues them whole, in order, as one
// batch when `flushGathered` runs. `scheduleFlush` is called once per
// gathering and must arrange for `flushGathered` to run on this thread soon
// (a worker posts it to its own event loop, so one batch covers a turn of
// the loop).
void gatherLines(std::function<void()> scheduleFlush);
void flushGathered();

}  // namespace junction::log
