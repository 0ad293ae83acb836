#pragma once
// The process logger: every message becomes one line on standard error,
// prefixed with the local "YYYY/MM/DD HH:MM:SS ", written with one write call
// so that lines of concurrent requests never interleave.
#include <functional>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

namespace junction::log {

// Writes one line (a line feed is added when the message lacks one).
void line(std::string_view message);
// Writes one line made of `parts` put together, without a formatting pass:
// for the lines logged on every request.
void line(std::initializer_list<std::string_view> parts);

template <class... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer message;  // on the stack for lines of usual length
    fmt::vformat_to(std::back_inserter(message), format, fmt::make_format_args(args...));
    line({message.data(), message.size()});
}

// Writes the line at once and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    fatal(fmt::vformat(format, fmt::make_format_args(args...)));
}

// Gathers the lines this thread logs and writes them whole, in order, with
// one call when `flush` runs. `scheduleFlush` is called once per gathering and
// must arrange for `flushGathered` to run on this thread soon (a worker posts
// it to its own event loop, so one write covers a turn of the loop).
void gatherLines(std::function<void()> scheduleFlush);
void flushGathered();

}  // namespace junction::log
