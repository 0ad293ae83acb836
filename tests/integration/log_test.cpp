// The program's log and access log as a subprocess: a standard error that
// nobody reads, and the access log's records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "log/logger.hpp"
#include "support.hpp"

namespace junction::testing {
namespace {

// A pipe for a subprocess's standard error, the smallest the kernel makes,
// which the test reads only when it chooses to.
class StderrPipe {
public:
    StderrPipe() {
        EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
        ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
        ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    }
    ~StderrPipe() {
        closeReadEnd();
        closeWriteEnd();
    }
    int writeEnd() const { return ends_[1]; }
    // As a log reader that went away.
    void closeReadEnd() {
        if (ends_[0] >= 0) ::close(std::exchange(ends_[0], -1));
    }
    // Once the subprocess has its copy.
    void closeWriteEnd() {
        if (ends_[1] >= 0) ::close(std::exchange(ends_[1], -1));
    }
    // Reads until what was read ends with a line holding `text`, or `limit` passes.
    std::string readUntilLineWith(const std::string& text, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        std::size_t searched = 0;  // no line before this offset holds the text
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto at = read_.find(text, searched);
                at != std::string::npos && read_.find('\n', at) != std::string::npos)
                break;
            auto lastLineFeed = read_.rfind('\n');
            searched = lastLineFeed == std::string::npos ? 0 : lastLineFeed;
            pollfd p{ends_[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(ends_[0], buffer, sizeof buffer);
            if (n <= 0) break;
            read_.append(buffer, static_cast<std::size_t>(n));
        }
        return read_;
    }

private:
    int ends_[2] = {-1, -1};
    std::string read_;
};

// One listener on 127.0.0.1:port with a default pool of one backend, or
// with `routes` (JSON) alone.
std::string singleListener(int port, const std::string& url, const std::string& routes = "") {
    std::string pool = url.empty() ? "" : fmt::format(R"({{"url":"{}","weight":1}})", url);
    return fmt::format(
        R"({{"cooldown_seconds":30,"listeners":[{{"listen":"127.0.0.1:{}","backends":[{}],"routes":[{}]}}]}})", port,
        pool, routes);
}

bool waitForStatusPage(int port) {
    for (int i = 0; i < 500; ++i) {
        if (auto reply = get(port, "/ruv/status"); reply && reply->status == 200) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::uint64_t droppedLinesMetric(int port) {
    auto reply = get(port, "/ruv/metrics");
    if (!reply) return 0;
    std::smatch match;
    static const std::regex sample("\njunction_log_lines_dropped_total ([0-9]+)\n");
    if (!std::regex_search(reply->body, match, sample)) return 0;
    return std::stoull(match[1]);
}

// junction in front of one backend, its standard error on a pipe.
class LogOnAPipe : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("config.json", singleListener(port, backend.url()));
        junction.emplace(dir, std::vector<std::string>{}, std::map<std::string, std::string>{}, pipe.writeEnd());
        pipe.closeWriteEnd();
        ASSERT_TRUE(waitForStatusPage(port));
    }

    TempDir dir;
    FakeBackend backend{"b1"};
    int port = freePort();
    StderrPipe pipe;
    std::optional<JunctionProcess> junction;
};

// The issue behind this test: with standard error on a pipe nobody read, the
// log's blocking write stopped the workers and every request with them.
TEST_F(LogOnAPipe, AStandardErrorNobodyReadsCostsLinesNotRequests) {
    // Each request logs a line of 8 KiB: the pipe is full after the first,
    // the log's queue a few hundred later.
    const std::string filler(8192, 'p');
    const std::uint64_t requests = 2 * log::queueLimitBytes / filler.size();
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    for (std::uint64_t i = 0; i < requests; ++i) {
        auto reply = junction::testing::exchange(fd, fmt::format("GET /{}/{} HTTP/1.1\r\nHost: x\r\n\r\n", i, filler));
        ASSERT_TRUE(reply) << "request " << i;
        ASSERT_EQ(reply->status, 200) << "request " << i;
    }
    ::close(fd);
    ASSERT_TRUE(waitForStatusPage(port));
    const std::uint64_t dropped = droppedLinesMetric(port);
    EXPECT_GT(dropped, 0u);

    // Drained, the pipe holds the lines in order, the dropped ones counted
    // where they would have stood.
    std::string log = pipe.readUntilLineWith("dropped while standard error was blocked", 20s);
    const std::regex report(R"(\[warn\] log: (\d+) line\(s\) dropped while standard error was blocked)");
    const std::string attemptEnd = fmt::format("/{} [127.0.0.1:{}] -> 127.0.0.1:{}", filler, port, backend.port());
    std::uint64_t next = 0, reported = 0;
    std::istringstream lines(log);
    for (std::string text; std::getline(lines, text);) {
        if (std::smatch match;
            text.find("[warn] log: ") != std::string::npos && std::regex_search(text, match, report)) {
            reported += std::stoull(match[1]);
            next += std::stoull(match[1]);
        } else if (auto get = text.find(" GET /"); get != std::string::npos) {
            ASSERT_TRUE(text.ends_with(attemptEnd)) << text.substr(0, 80);
            ASSERT_EQ(text.substr(get + 6, text.size() - attemptEnd.size() - get - 6), std::to_string(next));
            ++next;
        }
    }
    EXPECT_EQ(next, requests);
    EXPECT_EQ(reported, dropped);
    EXPECT_EQ(droppedLinesMetric(port), dropped);
}

// A reader of standard error that goes away (a closed pipe) would otherwise
// end the process with SIGPIPE at the next line it logs.
TEST_F(LogOnAPipe, AStandardErrorWhoseReaderLeftCostsLinesNotTheProcess) {
    pipe.closeReadEnd();
    for (int i = 0; i < 20; ++i) {
        auto reply = get(port, "/logged");
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->status, 200);
    }
    EXPECT_TRUE(waitForStatusPage(port));
}

// The access log's records, from a file and from standard error: one JSON
// object per request, whatever answered it.
TEST(LogTest, AccessLogRecordsProxiedRefusedAndUnavailableRequests) {
    FakeBackend backend("b1");
    for (const std::string& destination : {std::string("access.log"), std::string("-")}) {
        SCOPED_TRACE(destination);
        TempDir dir;
        int port = freePort();
        const std::string address = fmt::format("127.0.0.1:{}", port);
        // No default pool: what no route takes is answered 404.
        dir.write("config.json",
                  singleListener(port, "",
                                 fmt::format(R"({{"prefix":"/api","backends":[{{"url":"{}"}}]}},)"
                                             R"({{"prefix":"/down","backends":[{{"url":"http://127.0.0.1:9"}}]}})",
                                             backend.url())));
        JunctionProcess junction(dir, {"-access-log", destination});
        ASSERT_TRUE(waitForStatusPage(port));

        struct Case {
            std::string request;
            int status;
            boost::json::value route, backend;
            std::int64_t attempts;
            std::string path;
        };
        const std::string backendHost = fmt::format("127.0.0.1:{}", backend.port());
        const std::vector<Case> cases = {
            {"GET /api/chat?token=secret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
             boost::json::string(address + "/api"), boost::json::string(backendHost), 1, "/api/chat"},
            {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", 404, nullptr,
             nullptr, 0, "/nowhere"},
            {"GET /down/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 503,
             boost::json::string(address + "/down"), boost::json::string("127.0.0.1:9"), 1, "/down/x"},
        };
        std::vector<std::size_t> replyBytes;
        for (const auto& c : cases) {
            auto reply = sendRaw(port, c.request);
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->status, c.status) << reply->head;
            replyBytes.push_back(reply->head.size() + reply->body.size());
        }

        // Whole records only (the log's own lines begin with the date, and
        // the last line may be half written), but those of the status page
        // that showed junction was up.
        auto records = [&] {
            std::vector<std::string> found;
            std::string text = destination == "-" ? junction.log() : dir.read("access.log");
            std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
            for (std::string line; std::getline(lines, line);)
                if (line.starts_with('{') && line.find(R"("path":"/ruv/status")") == std::string::npos)
                    found.push_back(line);
            return found;
        };
        for (int i = 0; i < 500 && records().size() < cases.size(); ++i) std::this_thread::sleep_for(10ms);
        auto found = records();
        ASSERT_EQ(found.size(), cases.size()) << junction.log();

        const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})");
        const std::regex client(R"(127\.0\.0\.1:\d+)");
        // A record is written once its connection is done with the request,
        // so records of separate connections may come in either order.
        std::map<std::string, boost::json::object> byPath;
        for (const auto& line : found) {
            auto record = boost::json::parse(line).as_object();
            byPath[std::string(record["path"].as_string())] = record;
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].path);
            const auto& c = cases[i];
            ASSERT_TRUE(byPath.contains(c.path)) << junction.log();
            auto record = byPath[c.path];
            EXPECT_EQ(record.size(), 11u) << record;
            EXPECT_TRUE(std::regex_match(std::string(record["time"].as_string()), time)) << record;
            EXPECT_TRUE(std::regex_match(std::string(record["client"].as_string()), client)) << record;
            EXPECT_EQ(record["method"], boost::json::string(c.request.substr(0, c.request.find(' '))));
            EXPECT_EQ(record["path"], boost::json::string(c.path));
            EXPECT_EQ(record["route"], c.route);
            EXPECT_EQ(record["backend"], c.backend);
            EXPECT_EQ(record["status"], c.status);
            EXPECT_EQ(record["bytes_in"], static_cast<std::int64_t>(c.request.size()));
            EXPECT_EQ(record["bytes_out"], static_cast<std::int64_t>(replyBytes[i]));
            EXPECT_GE(record["duration_ms"].to_number<double>(), 0);
            EXPECT_EQ(record["attempts"], c.attempts);
        }
        if (destination == "-") {
            // In order with the log: the attempt's line comes before the record of its request.
            auto log = junction.log();
            auto attemptLine = log.find(" GET /chat [" + address + "/api] -> " + backendHost + "\n");
            ASSERT_NE(attemptLine, std::string::npos) << log;
            EXPECT_LT(attemptLine, log.find(R"("path":"/api/chat")"));
        }
    }
}

}  // namespace
}  // namespace junction::testing
