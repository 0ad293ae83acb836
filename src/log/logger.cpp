#include "log/logger.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace junction::log {
namespace {

// How long an exit waits for a stalled standard error before it goes
// without the rest of the log.
constexpr auto exitWaitLimit = std::chrono::seconds(5);
// How long the writer rests after a write before it asks to be woken again.
// Under load the batches of that moment then go out in one write and the
// logging threads wake nobody for each; a line after a quiet spell is still
// written at once.
constexpr auto lingerAfterWrite = std::chrono::milliseconds(1);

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

void appendAccessLine(std::string& out, std::string_view record) {
    out.append(record);
    out += '\n';
}

// Writes every piece, going on after partial writes.
void writeAll(int fd, std::span<iovec> pieces) {
    while (!pieces.empty()) {
        ssize_t n = ::writev(fd, pieces.data(), static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing log file
        }
        auto done = static_cast<std::size_t>(n);
        while (!pieces.empty() && done >= pieces.front().iov_len) {
            done -= pieces.front().iov_len;
            pieces = pieces.subspan(1);
        }
        if (!pieces.empty()) {
            pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + done;
            pieces.front().iov_len -= done;
        }
    }
}

struct Batch {
    int fd;
    std::size_t lines;
    std::string bytes;
};

// Lines on their way to their file, in the order they were logged. Logging
// threads hand over whole batches and never wait for a write; the queue's
// own thread writes them out, each run of batches for the same file with
// one call.
class Queue {
public:
    Queue() {
        std::thread([this] { writeForever(); }).detach();
    }

    // Queues `bytes`, leaving it with a spare buffer, unless `mayDrop` and
    // the queue is full: then the lines are counted as dropped.
    void submit(int fd, std::string& bytes, std::size_t lines, bool mayDrop) {
        std::unique_lock lock(mu_);
        if (mayDrop && queuedBytes_ + bytes.size() > queueLimitBytes) {
            unreported_ += lines;
            dropped_.store(dropped_.load(std::memory_order_relaxed) + lines, std::memory_order_relaxed);
            bytes.clear();
            return;
        }
        reportDrops();
        push({fd, lines, std::move(bytes)});
        bytes.clear();
        if (!spares_.empty()) {
            bytes = std::move(spares_.back());
            spares_.pop_back();
        }
        bool wake = std::exchange(writerWaiting_, false);
        lock.unlock();
        if (wake) queued_.notify_one();
    }

    bool waitWritten(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        // Owed, the drop report is the next batch to be queued.
        const std::uint64_t ticket = submitted_ + (unreported_ > 0 ? 1 : 0);
        return written_.wait_until(lock, deadline, [&] { return batchesWritten_ >= ticket; });
    }

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    // Spare buffers kept for the logging threads' next batches; larger ones
    // go back to the allocator.
    static constexpr std::size_t maxSpares = 16;
    static constexpr std::size_t maxSpareCapacity = 64 * 1024;

    void push(Batch batch) {
        queuedBytes_ += batch.bytes.size();
        batches_.push_back(std::move(batch));
        ++submitted_;
    }

    // The drop report goes where the dropped lines would have been: before
    // the first batch taken after them, or last once the queue has drained.
    void reportDrops() {
        if (unreported_ == 0) return;
        std::string report;
        appendLine(report,
                   {fmt::format("[warn] log: {} line(s) dropped while standard error was blocked", unreported_)});
        unreported_ = 0;
        push({STDERR_FILENO, 1, std::move(report)});
    }

    void writeForever() {
        std::vector<iovec> pieces;
        std::deque<Batch> taken;  // swapped with the queue's, so that neither allocates again
        for (;;) {
            {
                std::unique_lock lock(mu_);
                while (batches_.empty()) {
                    writerWaiting_ = true;
                    queued_.wait(lock);
                }
                writerWaiting_ = false;
                taken.swap(batches_);
            }
            std::size_t bytes = 0;
            for (auto run = taken.begin(); run != taken.end();) {
                pieces.clear();
                auto end = run;
                for (; end != taken.end() && end->fd == run->fd; ++end) {
                    pieces.push_back({end->bytes.data(), end->bytes.size()});
                    bytes += end->bytes.size();
                }
                writeAll(run->fd, pieces);
                run = end;
            }
            {
                std::lock_guard lock(mu_);
                queuedBytes_ -= bytes;
                batchesWritten_ += taken.size();
                for (auto& batch : taken) {
                    if (spares_.size() == maxSpares || batch.bytes.capacity() > maxSpareCapacity) continue;
                    batch.bytes.clear();
                    spares_.push_back(std::move(batch.bytes));
                }
                if (batches_.empty()) reportDrops();
            }
            taken.clear();
            written_.notify_all();
            std::this_thread::sleep_for(lingerAfterWrite);
        }
    }

    std::mutex mu_;                    // guards the members below but dropped_
    std::condition_variable queued_;   // the writer waits for batches
    std::condition_variable written_;  // waitWritten() waits for the writer
    std::deque<Batch> batches_;
    std::size_t queuedBytes_ = 0;                       // of the queued batches and of those being written
    std::uint64_t submitted_ = 0, batchesWritten_ = 0;  // since the start
    std::uint64_t unreported_ = 0;                      // lines dropped since the last report
    std::vector<std::string> spares_;
    bool writerWaiting_ = false;
    std::atomic<std::uint64_t> dropped_{0};  // written under mu_, read without it
};

// Created on first use and never destroyed: its thread runs until the
// process ends, however it ends.
Queue& queue() {
    static Queue* const instance = new Queue;
    return *instance;
}

std::atomic<int> accessFd{-1};

// A thread's lines gathered since its last flush, for one file.
struct Gathered {
    std::string bytes;
    std::size_t lines = 0;

    void flush(int fd) {
        if (lines == 0) return;
        queue().submit(fd, bytes, lines, true);
        lines = 0;
    }
};

// A thread's gathered lines; only its own thread touches it.
struct Gathering {
    std::function<void()> scheduleFlush;
    Gathered log;
    Gathered access;  // unused when the access log is standard error
};
thread_local Gathering* gathering = nullptr;

template <class Append>
void logTo(int fd, Append append) {
    if (!gathering) {
        std::string bytes;
        append(bytes);
        return queue().submit(fd, bytes, 1, true);
    }
    bool first = gathering->log.lines == 0 && gathering->access.lines == 0;
    Gathered& into = fd == STDERR_FILENO ? gathering->log : gathering->access;
    append(into.bytes);
    ++into.lines;
    if (first) gathering->scheduleFlush();
}

}  // namespace

void line(std::string_view message) { line({message}); }

void line(std::initializer_list<std::string_view> parts) {
    logTo(STDERR_FILENO, [parts](std::string& out) { appendLine(out, parts); });
}

void gatherLines(std::function<void()> scheduleFlush) {
    static thread_local Gathering own;
    own.scheduleFlush = std::move(scheduleFlush);
    gathering = &own;
}

void flushGathered() {
    if (!gathering) return;
    gathering->log.flush(STDERR_FILENO);
    gathering->access.flush(accessFd.load(std::memory_order_relaxed));
}

bool flush(std::chrono::milliseconds limit) {
    flushGathered();
    return queue().waitWritten(std::chrono::steady_clock::now() + limit);
}

void exitProcess(int status) {
    flush(exitWaitLimit);
    std::_Exit(status);
}

void fatal(std::string_view message) {
    flushGathered();
    std::string bytes;
    appendLine(bytes, {message});
    queue().submit(STDERR_FILENO, bytes, 1, false);
    exitProcess(1);
}

std::uint64_t linesDropped() { return queue().dropped(); }

Result<void> openAccessLog(const std::string& path) {
    if (path == "-") {
        accessFd.store(STDERR_FILENO, std::memory_order_relaxed);
        return ok();
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return std::unexpected(Error::system("open access log " + path, {errno, std::system_category()}));
    accessFd.store(fd, std::memory_order_relaxed);
    return ok();
}

bool accessLogOpen() { return accessFd.load(std::memory_order_relaxed) >= 0; }

void accessLine(std::string_view record) {
    logTo(accessFd.load(std::memory_order_relaxed), [record](std::string& out) { appendAccessLine(out, record); });
}

}  // namespace junction::log
