/*
 * Sends log lines to standard error, either at once or through a buffer of the calling thread. A
 * thread that has called gatherLines appends to its buffer, and the first line in an empty buffer
 * asks for a flush; flushGathered writes the buffer and empties it. Other threads write each line
 * directly.
 */
#include "log/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace junction::log {
namespace {

// The "YYYY/MM/DD HH:MM:SS " prefix, formatted again only when the second
// changes: localtime_r is far dearer than the rest of a log line.
void appendPrefix(std::string& out) {
    // One cache per thread, so no lock is needed.
    thread_local std::time_t cachedSecond = -1;
    // Twenty characters and the terminating null that strftime adds.
    thread_local char cached[21];
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
        cachedSecond = now;
    }
    out.append(cached, 20);
}

void writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing standard error
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void appendLine(std::string& out, std::initializer_list<std::string_view> parts) {
    appendPrefix(out);
    std::string_view last;
    for (auto part : parts) {
        out.append(part);
        // Remembers the last part with text, so that {"done\n", ""} gets no second line feed.
        if (!part.empty()) last = part;
    }
    if (last.empty() || last.back() != '\n') out += '\n';
}

std::string format(std::initializer_list<std::string_view> parts) {
    std::string out;
    appendLine(out, parts);
    return out;
}

// A thread's gathered lines; only its own thread touches it.
struct Gathering {
    std::function<void()> scheduleFlush;
    std::string lines;
};
thread_local Gathering* gathering = nullptr;

}  // namespace

void line(std::string_view message) { line({message}); }

void line(std::initializer_list<std::string_view> parts) {
    if (!gathering) return writeAll(format(parts));
    bool first = gathering->lines.empty();
    appendLine(gathering->lines, parts);
    // Called after the append, so that a callback which flushes at once still finds the line.
    if (first) gathering->scheduleFlush();
}

void gatherLines(std::function<void()> scheduleFlush) {
    static thread_local Gathering own;
    own.scheduleFlush = std::move(scheduleFlush);
    gathering = &own;
}

void flushGathered() {
    if (!gathering || gathering->lines.empty()) return;
    writeAll(gathering->lines);
    gathering->lines.clear();
}

void fatal(std::string_view message) {
    // Lines gathered earlier by this thread go out first, which keeps them in order.
    flushGathered();
    writeAll(format({message}));
    // Skips static destructors and exit handlers, which could pull state from under threads still
    // running.
    std::_Exit(1);
}

}  // namespace junction::log
