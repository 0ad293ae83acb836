#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "log/logger.hpp"

namespace junction::log {
namespace {

using namespace std::chrono_literals;

// Redirects standard error into a pipe for the fixture's lifetime.
class StderrCapture {
public:
    StderrCapture() {
        EXPECT_TRUE(flush(5s));  // what earlier tests logged is not this one's
        EXPECT_EQ(::pipe(pipe_), 0);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(pipe_[1], STDERR_FILENO);
    }
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    // Everything the log wrote so far (non-blocking read of the pipe).
    std::string take() {
        EXPECT_TRUE(flush(5s));
        return readAvailable();
    }
    // What the pipe holds now, without waiting for the log.
    std::string readAvailable() {
        std::string out;
        char buffer[65536];
        ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        return out;
    }
    // Shrinks the pipe to a page, so that a little unread output stalls its writer.
    void shrink() { ::fcntl(pipe_[1], F_SETPIPE_SZ, 4096); }

private:
    int pipe_[2];
    int saved_;
};

TEST(LoggerTest, OneLineWithTheDateAndTimePrefix) {
    StderrCapture capture;
    line("hello");
    printf("{} {}", "a", 1);
    line("ends with its own line feed\n");
    // regex_match covers the whole output, so a second line feed after the last message would
    // fail.
    std::regex expected(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)"
                        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} a 1\n)"
                        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ends with its own line feed\n)");
    std::string written = capture.take();
    EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

TEST(LoggerTest, GatheredLinesAreWrittenWholeAndInOrderOnFlush) {
    StderrCapture capture;
    std::thread worker([] {
        int scheduled = 0;
        gatherLines([&] { ++scheduled; });
        line("first");
        line("second");
        EXPECT_EQ(scheduled, 1);  // one flush per gathering
        flushGathered();
        line("third");
        // A flush ends the gathering, so the next line asks for a new one: 1 becomes 2.
        EXPECT_EQ(scheduled, 2);
        flushGathered();
    });
    worker.join();
    std::string written = capture.take();
    auto first = written.find(" first\n"), second = written.find(" second\n"), third = written.find(" third\n");
    ASSERT_NE(third, std::string::npos) << written;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

TEST(LoggerTest, AStalledStandardErrorCostsLinesNotWaitsAndTheirPlaceIsMarked) {
    StderrCapture capture;
    capture.shrink();
    // Twice what the queue holds: were a line to wait for the pipe, which
    // nobody reads yet, this loop would never end.
    const std::string filler(1000, 'x');
    const std::uint64_t total = 2 * queueLimitBytes / filler.size();
    const std::uint64_t droppedBefore = linesDropped();
    for (std::uint64_t i = 0; i < total; ++i) junction::log::printf("line {} {}", i, filler);
    const std::uint64_t dropped = linesDropped() - droppedBefore;
    EXPECT_GT(dropped, 0u);

    std::string written;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        std::string more = capture.readAvailable();
        written += more;
        if (more.empty() && flush(1ms)) break;
    }
    written += capture.readAvailable();

    // Every line logged is there in order, but for runs of dropped ones,
    // each marked by one line that counts it.
    const std::regex report(R"(\[warn\] log: (\d+) line\(s\) dropped while standard error was blocked)");
    const std::size_t prefix = std::string_view("2027/01/02 20:23:07 ").size();
    std::uint64_t next = 0, reported = 0;
    std::istringstream lines(written);
    for (std::string text; std::getline(lines, text);) {
        ASSERT_GT(text.size(), prefix);
        text.erase(0, prefix);
        if (std::smatch match; std::regex_match(text, match, report)) {
            reported += std::stoull(match[1]);
            next += std::stoull(match[1]);
            continue;
        }
        ASSERT_EQ(text, fmt::format("line {} {}", next, filler));
        ++next;
    }
    EXPECT_EQ(next, total);
    EXPECT_EQ(reported, dropped);
    EXPECT_EQ(linesDropped() - droppedBefore, dropped);  // the report itself is never dropped
}

TEST(LoggerTest, AccessLinesGoToTheirOwnFileWithoutAPrefix) {
    StderrCapture capture;
    auto path = std::filesystem::temp_directory_path() / ("junction-access-" + std::to_string(::getpid()));
    ASSERT_TRUE(openAccessLog(path.string()));
    EXPECT_TRUE(accessLogOpen());
    std::thread worker([] {
        gatherLines([] {});
        accessLine(R"({"n":1})");
        line("a log line between");
        accessLine(R"({"n":2})");
        flushGathered();
    });
    worker.join();
    EXPECT_THAT(capture.take(), testing::EndsWith(" a log line between\n"));
    std::ostringstream file;
    file << std::ifstream(path).rdbuf();
    EXPECT_EQ(file.str(), "{\"n\":1}\n{\"n\":2}\n");
    std::filesystem::remove(path);

    auto refused = openAccessLog("/nonexistent-folder/access.log");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "open access log /nonexistent-folder/access.log: No such file or directory");
}

TEST(LoggerDeathTest, FatalWritesWhatWasQueuedBeforeItsOwnLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with the log's thread
    EXPECT_EXIT(
        {
            line("queued first");
            std::thread worker([] {
                gatherLines([] {});
                line("gathered on the failing thread");
                fatal("the fatal line");
            });
            worker.join();
        },
        testing::ExitedWithCode(1),
        testing::ContainsRegex(" queued first\n.* gathered on the failing thread\n.* the fatal line\n$"));
}

}  // namespace
}  // namespace junction::log
