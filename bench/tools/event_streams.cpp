// The server-sent events workload of bench/run: the backend, which answers
// GET /events with an endless stream of 200-byte events, one every 100 ms,
// each stamped with the monotonic time of its write; and the load, which
// holds many such streams open through a proxy for a given time and measures
// how long each event took from the backend's write to its own read, and what
// the open streams cost the proxy in resident memory and CPU time. Both run on
// this machine, so the stamps and the reads share one clock.
//
// usage: event_streams serve PORT
//        event_streams load PORT STREAMS SECONDS PROXY_PID
// load prints: REPORT streams=N failed=N events=N expected=N rss_idle_kib=N
//              rss_open_kib=N rss_after_kib=N cpu_ticks=N p50_us=N p99_us=N max_us=N
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/server.hpp"
#include "loopback_tool.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the same in both processes
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kEventBytes = 200;
constexpr auto kEventInterval = std::chrono::milliseconds(100);
constexpr std::size_t kHeadLimit = 16384;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// --- backend -----------------------------------------------------------------

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// One event of exactly kEventBytes, "data: STAMP ....\n\n", as one chunk.
std::string eventChunk(std::int64_t stampNs) {
    std::string event = "data: " + std::to_string(stampNs) + " ";
    event.append(kEventBytes - event.size() - 2, '.');
    event += "\n\n";
    char size[16];
    auto [end, ec] = std::to_chars(size, size + sizeof size, kEventBytes, 16);
    return std::string(size, end) + "\r\n" + event + "\r\n";
}

// Writes on a fixed schedule from `phase` on, so that a late write is
// followed by the next one on time rather than the whole stream drifting.
// Ends when a write fails: the proxy has closed the stream.
asio::awaitable<void> sendEvents(tcp::socket socket, Clock::duration phase) {
    std::string request;
    auto [readError, headBytes] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(request, kHeadLimit), "\r\n\r\n", noThrow);
    if (readError) co_return;
    if (!request.starts_with("GET /events ")) {
        co_await asio::async_write(socket, asio::buffer(kNotFound), noThrow);
        co_return;
    }
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kStreamHead), noThrow); ec) co_return;
    asio::steady_timer timer(socket.get_executor());
    for (auto due = Clock::now() + phase;; due += kEventInterval) {
        timer.expires_at(due);
        co_await timer.async_wait(noThrow);
        auto chunk = eventChunk(nowNs());
        if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), noThrow); ec) co_return;
    }
}

// Streams opened in the same moment start at spread-out points of the
// interval, so that the backend does not write to them all at once.
int serve(const std::string& port) {
    std::minstd_rand random(1);
    std::uniform_int_distribution<Clock::rep> phase(0, Clock::duration(kEventInterval).count() - 1);
    return bench::serveOnLoopback(
        port, [&](tcp::socket socket) { return sendEvents(std::move(socket), Clock::duration(phase(random))); });
}

// --- load --------------------------------------------------------------------

// Reads a response body, chunked or not, and gives the stamp of each whole
// event in it. Only the start of a line is kept: that is where the stamp is.
class EventReader {
public:
    explicit EventReader(bool chunked) : chunked_(chunked) {}

    template <class OnStamp>
    void feed(std::string_view bytes, OnStamp&& onStamp) {
        while (!bytes.empty()) {
            if (!chunked_) {
                readEvents(bytes, onStamp);
                return;
            }
            if (chunkLeft_ == 0) {
                readChunkFraming(bytes);
                continue;
            }
            auto part = bytes.substr(0, chunkLeft_);
            readEvents(part, onStamp);
            chunkLeft_ -= part.size();
            bytes.remove_prefix(part.size());
            if (chunkLeft_ == 0) inChunkTrailer_ = true;
        }
    }

private:
    // The CRLF after a chunk's data, then the next chunk's size line.
    void readChunkFraming(std::string_view& bytes) {
        auto lineEnd = bytes.find('\n');
        framing_.append(bytes.substr(0, lineEnd));
        if (lineEnd == std::string_view::npos) {
            bytes = {};
            return;
        }
        bytes.remove_prefix(lineEnd + 1);
        if (inChunkTrailer_) {
            inChunkTrailer_ = false;
        } else {
            std::from_chars(framing_.data(), framing_.data() + framing_.size(), chunkLeft_, 16);
        }
        framing_.clear();
    }

    template <class OnStamp>
    void readEvents(std::string_view bytes, OnStamp& onStamp) {
        for (char c : bytes) {
            if (c == '\r') continue;
            if (c != '\n') {
                if (line_.size() < kLineKept) line_ += c;
                ++lineLength_;
                continue;
            }
            if (lineLength_ == 0) {  // a blank line ends an event
                if (stamp_ >= 0) onStamp(stamp_);
                stamp_ = -1;
            } else if (line_.starts_with("data: ")) {
                std::from_chars(line_.data() + 6, line_.data() + line_.size(), stamp_);
            }
            line_.clear();
            lineLength_ = 0;
        }
    }

    static constexpr std::size_t kLineKept = 32;
    bool chunked_;
    bool inChunkTrailer_ = false;
    std::size_t chunkLeft_ = 0;
    std::string framing_;
    std::string line_;
    std::size_t lineLength_ = 0;
    std::int64_t stamp_ = -1;
};

struct Load {
    explicit Load(asio::io_context& io, int streams) {
        sockets.reserve(static_cast<std::size_t>(streams));
        for (int i = 0; i < streams; ++i) sockets.emplace_back(io);
    }
    std::vector<tcp::socket> sockets;
    int opened = 0;
    int failed = 0;
    bool holding = false;  // events count only while every stream is open
    bool closing = false;
    std::vector<std::uint32_t> delaysUs;
    long rssIdleKiB = 0, rssOpenKiB = 0, rssAfterKiB = 0, cpuTicks = 0;
};

bool isChunked(std::string head) {
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
    return head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
}

// Connects and asks for a stream. Gives the response head and whatever
// followed it in the same read, or nothing unless the answer is a 200.
asio::awaitable<std::string> openStream(tcp::socket& socket, unsigned short port, std::size_t& headBytes) {
    constexpr std::string_view request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, noThrow); ec)
        co_return "";
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), noThrow); ec) co_return "";
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, kHeadLimit), "\r\n\r\n", noThrow);
    if (ec || !head.starts_with("HTTP/1.1 200")) co_return "";
    headBytes = n;
    co_return head;
}

asio::awaitable<void> follow(tcp::socket& socket, unsigned short port, Load& load) {
    std::size_t headBytes = 0;
    std::string head = co_await openStream(socket, port, headBytes);
    if (head.empty()) {
        ++load.failed;
        co_return;
    }
    ++load.opened;
    EventReader reader(isChunked(head.substr(0, headBytes)));
    std::int64_t readAt = nowNs();
    auto onStamp = [&](std::int64_t stampNs) {
        if (load.holding)
            load.delaysUs.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(0, readAt - stampNs) / 1000));
    };
    reader.feed(std::string_view(head).substr(headBytes), onStamp);
    std::array<char, 4096> buffer;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), noThrow);
        if (ec) break;
        readAt = nowNs();
        reader.feed({buffer.data(), n}, onStamp);
    }
    if (!load.closing) ++load.failed;  // the proxy ended the stream
}

long residentKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// User plus system time of the whole process, in clock ticks.
long cpuTicks(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // the name may hold spaces
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

asio::awaitable<void> pause(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(noThrow);
}

// Opens the streams a batch at a time (staying inside every listen backlog),
// lets them settle, holds them, closes them all and waits for the proxy to
// give back what they cost. Every phase has a time limit.
asio::awaitable<void> runLoad(unsigned short port, int seconds, int pid, Load& load) {
    constexpr int kOpeningBatch = 100;
    constexpr auto kOpeningLimit = std::chrono::seconds(30);
    constexpr auto kSettle = std::chrono::seconds(1);
    constexpr auto kAfterClose = std::chrono::seconds(2);
    auto executor = co_await asio::this_coro::executor;
    load.rssIdleKiB = residentKiB(pid);
    auto openingDeadline = Clock::now() + kOpeningLimit;
    int started = 0;
    for (auto& socket : load.sockets) {
        asio::co_spawn(executor, follow(socket, port, load), asio::detached);
        if (++started % kOpeningBatch != 0 && started != static_cast<int>(load.sockets.size())) continue;
        while (load.opened + load.failed < started && Clock::now() < openingDeadline)
            co_await pause(std::chrono::milliseconds(5));
        if (load.failed > 0 || Clock::now() >= openingDeadline) break;
    }
    if (load.opened == static_cast<int>(load.sockets.size())) {
        co_await pause(kSettle);
        auto cpuBefore = cpuTicks(pid);
        load.holding = true;
        co_await pause(std::chrono::seconds(seconds));
        load.holding = false;
        load.cpuTicks = cpuTicks(pid) - cpuBefore;
        load.rssOpenKiB = residentKiB(pid);
    }
    load.closing = true;
    for (auto& socket : load.sockets) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    co_await pause(kAfterClose);
    load.rssAfterKiB = residentKiB(pid);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    junction::http::raiseOpenFileLimit();  // a socket per stream
    if (args.size() == 2 && args[0] == "serve") return serve(args[1]);
    if (args.size() != 5 || args[0] != "load")
        return bench::usage("usage: event_streams serve PORT | load PORT STREAMS SECONDS PROXY_PID\n");
    asio::io_context io(1);
    auto port = static_cast<unsigned short>(std::stoi(args[1]));
    int streams = std::stoi(args[2]), seconds = std::stoi(args[3]), pid = std::stoi(args[4]);
    Load load(io, streams);
    // A fault in the load (not a stream's end) stops the run rather than
    // leaving the streams open.
    asio::co_spawn(io, runLoad(port, seconds, pid, load), [](std::exception_ptr fault) {
        if (fault) std::rethrow_exception(fault);
    });
    io.run();  // until every stream has closed
    auto& delays = load.delaysUs;
    if (load.opened < streams || delays.empty()) {
        std::fprintf(stderr, "event_streams: %d of %d stream(s) opened, %d failed, %zu event(s) held\n", load.opened,
                     streams, load.failed, delays.size());
        return 1;
    }
    std::ranges::sort(delays);
    long expected = static_cast<long>(streams) * seconds * (std::chrono::seconds(1) / kEventInterval);
    std::printf(
        "REPORT streams=%d failed=%d events=%zu expected=%ld rss_idle_kib=%ld rss_open_kib=%ld "
        "rss_after_kib=%ld cpu_ticks=%ld p50_us=%u p99_us=%u max_us=%u\n",
        streams, load.failed, delays.size(), expected, load.rssIdleKiB, load.rssOpenKiB, load.rssAfterKiB,
        load.cpuTicks, bench::atFraction(delays, 0.5), bench::atFraction(delays, 0.99), delays.back());
    return 0;
}
