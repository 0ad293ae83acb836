/*
 * Captures what the logger writes to standard error and compares it, first for lines written
 * directly, then for lines a thread gathers and flushes itself.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "log/logger.hpp"

namespace junction::log {
namespace {

// Redirects standard error into a pipe for the fixture's lifetime.
class StderrCapture {
public:
    // Keeps a duplicate of the real standard error for the destructor to put back. Nothing drains
    // the pipe before take(), so a test must write less than the pipe holds.
    StderrCapture() {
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
    // Everything written so far (non-blocking read of the pipe).
    std::string take() {
        std::string out;
        char buffer[4096];
        ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
        // The write end is still open, so a blocking read would wait forever at the end;
        // non-blocking, it fails once the pipe is empty.
        for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        return out;
    }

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

}  // namespace
}  // namespace junction::log
