// WebSocket traffic through the running program, between a real WebSocket
// client and server (python3-websockets, driven by websocket_peer.py): echo,
// ping, the close handshake from either side, a 64 MiB message, a thousand
// tunnels at once, aborts on either side, a TLS backend and upstream proxies
// (squid among them).
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "outbound/relays.hpp"
#include "support.hpp"

namespace junction::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The WebSocket server of websocket_peer.py on a port of its own; it prints
// how each echo connection ended.
class WebSocketServer {
public:
    // Blocks until the server has printed "port ", for at most 20 s, and reads the number out of
    // the log. gtest's ASSERT macros cannot be used in a constructor, so a failure is thrown with
    // the server's output as its message.
    explicit WebSocketServer(const TempDir& dir, std::vector<std::string> options = {})
        : process_(dir, JUNCTION_PYTHON, serverArguments(std::move(options)), {}, "websocket-server.log") {
        if (!process_.waitForLog("port ", 20s)) throw std::runtime_error("websocket server: " + process_.log());
        std::smatch port;
        auto log = process_.log();
        if (!std::regex_search(log, port, std::regex("port (\\d+)"))) throw std::runtime_error(log);
        port_ = std::stoi(port[1]);
    }

    int port() const { return port_; }
    std::string hostPort() const { return fmt::format("127.0.0.1:{}", port_); }
    bool waitForLog(const std::string& text) const { return process_.waitForLog(text, 10s); }

private:
    static std::vector<std::string> serverArguments(std::vector<std::string> options) {
        // The script path and its subcommand go before the caller's options: {"--tls", c, k}
        // becomes {script, "serve", "--tls", c, k}.
        options.insert(options.begin(), {JUNCTION_WEBSOCKET_PEER, "serve"});
        return options;
    }

    Subprocess process_;
    int port_ = 0;
};

// junction with one listener on 127.0.0.1 whose only backend is `backendUrl`;
// with `tls` (the listener's tls member) it serves wss://.
class WebSocketJunction {
public:
    WebSocketJunction(const TempDir& dir, const std::string& backendUrl, const std::string& proxy = "{}",
                      std::map<std::string, std::string> env = {}, const std::string& tls = "")
        : port_(freePort()),
          scheme_(tls.empty() ? "ws" : "wss"),
          process_(configured(dir, port_, backendUrl, proxy, tls), {}, std::move(env)) {
        if (!process_.waitForLog("admin UI:")) throw std::runtime_error("junction did not start: " + process_.log());
        for (int i = 0; i < 300 && !get(port_, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);
    }

    int port() const { return port_; }
    std::string base() const { return fmt::format("{}://127.0.0.1:{}", scheme_, port_); }
    std::string label() const { return fmt::format("127.0.0.1:{}", port_); }
    const JunctionProcess& process() const { return process_; }

    // The "[upgrade]" lines logged so far for `backend`: bytes up and down of each.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tunnelsClosed(const std::string& backend) const {
        std::regex line(
            fmt::format(R"(\[upgrade\] {} -> {}: closed after [0-9.hmsµ]+, (\d+) bytes up, (\d+) bytes down)",
                        std::regex_replace(label(), std::regex("\\."), "\\."),
                        std::regex_replace(backend, std::regex("\\."), "\\.")));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> closed;
        auto log = process_.log();
        for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
            closed.emplace_back(std::stoull((*it)[1]), std::stoull((*it)[2]));
        return closed;
    }
    bool waitForTunnelsClosed(const std::string& backend, std::size_t count) const {
        for (int i = 0; i < 1000; ++i) {
            if (tunnelsClosed(backend).size() >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    static const TempDir& configured(const TempDir& dir, int port, const std::string& backendUrl,
                                     const std::string& proxy, const std::string& tls) {
        dir.write("config.json",
                  fmt::format(R"({{"cooldown_seconds":60,"proxy":{},"listeners":[{{"listen":"127.0.0.1:{}",)"
                              R"("backends":[{{"url":"{}"}}]{}}}]}})",
                              proxy, port, backendUrl, tls.empty() ? "" : R"(,"tls":)" + tls));
        return dir;
    }

    int port_;
    std::string scheme_;
    JunctionProcess process_;
};

// squid on a free loopback port with a configuration of its own in `dir`:
// every request and CONNECT to any port allowed, nothing cached, no name
// server but loopback. Its messages go to squid.log there.
class Squid {
public:
    explicit Squid(const TempDir& dir)
        : port_(freePort()),
          // Its shared memory segments are named after the service, here one
          // of its own.
          process_(
              configured(dir, port_), "/usr/sbin/squid",
              {"-N", "-d", "1", "-n", fmt::format("junctiontest{}", port_), "-f", (dir.path() / "squid.conf").string()},
              {}, "squid.log") {
        int fd = -1;
        for (int i = 0; i < 1000 && (fd = connectLoopback(port_)) < 0 && !process_.waitExit(10ms); ++i) {
        }
        if (fd < 0) throw std::runtime_error("squid did not start: " + process_.log());
        ::close(fd);
    }
    // Stopped by signal, as killed it would leave its shared memory behind.
    ~Squid() {
        process_.signal(SIGTERM);
        process_.waitExit(5s);
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

private:
    static const TempDir& configured(const TempDir& dir, int port) {
        // Started as root, squid runs as the user of its package, who cannot
        // write to `dir`: it writes no file, and -d 1 sends its messages to
        // the standard error it inherits.
        dir.write("squid.conf", fmt::format("http_port 127.0.0.1:{}\n"
                                            "http_access allow all\n"
                                            "cache deny all\n"
                                            "dns_nameservers 127.0.0.1\n"
                                            "pinger_enable off\n"
                                            "visible_hostname junction-test\n"
                                            "cache_effective_user proxy\n"
                                            "pid_filename none\n"
                                            "shutdown_lifetime 0 seconds\n"
                                            "cache_log /dev/null\n"
                                            "access_log none\n",
                                            port));
        return dir;
    }

    int port_;
    Subprocess process_;
};

// Runs websocket_peer.py's checks against `base`; every one must pass.
void expectChecksPass(const TempDir& dir, const std::string& base, std::vector<std::string> checks,
                      std::map<std::string, std::string> env = {}) {
    checks.insert(checks.begin(), {JUNCTION_WEBSOCKET_PEER, "check", base});
    Subprocess client(dir, JUNCTION_PYTHON, checks, std::move(env), "websocket-client.log");
    auto status = client.waitExit(180s);
    EXPECT_EQ(status, 0) << client.log();
    EXPECT_THAT(client.log(), ::testing::Not(HasSubstr("FAILED"))) << client.log();
}

// Starts processes with the affinity mask of one CPU while alive: junction
// sizes its workers from the mask it starts with.
class OnOneCpu {
public:
    // Takes the first CPU of the current mask, not simply CPU 0, which the mask may exclude. A
    // child process inherits the mask across fork and exec.
    OnOneCpu() {
        ::sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        ::sched_setaffinity(0, sizeof one, &one);
    }
    // Pid 0 means the calling thread, so the object has to end on the thread that made it.
    // Children started meanwhile keep the narrow mask.
    ~OnOneCpu() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_;
};

// 64 * 1,048,576 = 67,108,864 bytes.
constexpr std::uint64_t largeMessage = 64ull << 20;

// Resident memory of `pid` from the kernel's status file, whose line reads like "VmRSS:  12345
// kB": stoul skips the blanks and stops at the unit. Gives 0 when there is no such line.
std::size_t residentKiB(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

TEST(WebSocketTest, EchoPingCloseHandshakesAndA64MiBMessage) {
    TempDir dir;
    WebSocketServer backend(dir);
    WebSocketJunction junction(dir, "http://" + backend.hostPort());

    // "large" has to stay last: its tunnel is looked up below as the last one closed.
    expectChecksPass(dir, junction.base(), {"text-and-binary", "ping", "client-close", "server-close", "large"});
    EXPECT_TRUE(backend.waitForLog("closed /echo/client-close code=1000"));

    // One tunnel for each of the five checks; the exact count below would reveal a connection too
    // many.
    ASSERT_TRUE(junction.waitForTunnelsClosed(backend.hostPort(), 5)) << junction.process().log();
    auto closed = junction.tunnelsClosed(backend.hostPort());
    EXPECT_EQ(closed.size(), 5u);
    // The 64 MiB each way, with the frames around it.
    auto large = closed.back();
    EXPECT_GT(large.first, largeMessage);
    EXPECT_GT(large.second, largeMessage);
    // The frame headers push the count above the payload, but only slightly; 1024 bytes leave no
    // room for data passed on twice.
    EXPECT_LT(large.second, largeMessage + 1024);
    EXPECT_THAT(junction.process().log(), ::testing::Not(HasSubstr("[error]")));
}

TEST(WebSocketTest, AnAbortOnEitherSideReachesTheOther) {
    TempDir dir;
    WebSocketServer backend(dir);
    WebSocketJunction junction(dir, "http://" + backend.hostPort());

    // Code 1006 is never sent on the wire: a WebSocket library reports it by itself when the
    // connection ended without a close frame.
    expectChecksPass(dir, junction.base(), {"client-abort", "backend-abort"});
    // The backend learns of the client that went without a close frame.
    EXPECT_TRUE(backend.waitForLog("closed /echo/client-abort code=1006"));
    EXPECT_TRUE(junction.waitForTunnelsClosed(backend.hostPort(), 2)) << junction.process().log();
}

TEST(WebSocketTest, AThousandTunnelsAtOnceOnOneWorker) {
    TempDir dir;
    WebSocketServer backend(dir);
    // Optional, so that junction can be started inside the pinned scope and still outlive it.
    std::optional<WebSocketJunction> junction;
    {
        OnOneCpu pinned;
        // Only junction starts under the narrow mask; the server was started before it and the
        // client comes after it, so both keep the full one.
        junction.emplace(dir, "http://" + backend.hostPort());
    }
    expectChecksPass(dir, junction->base(), {"many"});
    EXPECT_TRUE(junction->waitForTunnelsClosed(backend.hostPort(), 1000));
    EXPECT_EQ(junction->tunnelsClosed(backend.hostPort()).size(), 1000u);
}

TEST(WebSocketTest, OverATlsBackend) {
    outbound::fakes::TestPki pki;
    // The certificate names the IP address because the backend's URL does too, and verification
    // compares the two.
    auto [certificate, key] = pki.issue("websocket", "IP:127.0.0.1");
    TempDir dir;
    WebSocketServer backend(dir, {"--tls", certificate, key});
    // Makes junction trust the test's own authority; the proxy argument is spelled out only to
    // reach `env`.
    WebSocketJunction junction(dir, "https://" + backend.hostPort(), "{}", {{"SSL_CERT_FILE", pki.caFile()}});

    expectChecksPass(dir, junction.base(), {"text-and-binary", "ping", "client-close", "server-close"});
    EXPECT_TRUE(backend.waitForLog("closed /echo/client-close code=1000"));
    EXPECT_TRUE(junction.waitForTunnelsClosed(backend.hostPort(), 4)) << junction.process().log();
}

// The client's end of the tunnel is TLS: what its layer has decrypted, or
// read and not yet decrypted, is carried on as what comes off the socket.
TEST(WebSocketTest, ThroughATlsListener) {
    outbound::fakes::TestPki pki;
    auto [certificate, key] = pki.issue("listener", "IP:127.0.0.1");
    TempDir dir;
    WebSocketServer backend(dir);
    WebSocketJunction junction(dir, "http://" + backend.hostPort(), "{}", {},
                               fmt::format(R"({{"cert_file":"{}","key_file":"{}"}})", certificate, key));

    expectChecksPass(dir, junction.base(), {"text-and-binary", "ping", "client-close", "server-close", "large"},
                     {{"SSL_CERT_FILE", pki.caFile()}});
    EXPECT_TRUE(backend.waitForLog("closed /echo/client-close code=1000"));
    EXPECT_TRUE(junction.waitForTunnelsClosed(backend.hostPort(), 5)) << junction.process().log();
}

// A tunnel passes on no more than the reader takes: what a client does not
// read waits in the backend's socket, not in junction's memory.
TEST(WebSocketTest, AClientThatDoesNotReadHoldsTheBackendBack) {
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: bytes\r\n\r\n";
    FakeBackend backend("stream", [&](const RawRequest&) { return head + std::string(largeMessage, 'x'); });
    TempDir dir;
    WebSocketJunction junction(dir, backend.url());
    auto baseline = residentKiB(junction.process().pid());

    int fd = connectLoopback(junction.port());
    ASSERT_GE(fd, 0);
    std::string request = "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: bytes\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(1s);  // every buffer on the way fills meanwhile
    EXPECT_LT(residentKiB(junction.process().pid()), baseline + 16 * 1024);

    std::uint64_t received = 0;
    char buffer[1 << 16];
    pollfd readable{fd, POLLIN, 0};
    while (received<head.size() + largeMessage&& ::poll(&readable, 1, 10000)> 0) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    EXPECT_EQ(received, head.size() + largeMessage);
    EXPECT_TRUE(junction.waitForTunnelsClosed(fmt::format("127.0.0.1:{}", backend.port()), 1))
        << junction.process().log();
}

TEST(WebSocketTest, ThroughUpstreamProxies) {
    std::mutex socksMutex;
    std::vector<outbound::fakes::SocksRequest> socksRequests;
    // Tunnels CONNECT and answers any other request itself, as a proxy that
    // could not pass an upgrade on would.
    outbound::fakes::FakeServer httpProxy(outbound::fakes::proxySession());
    outbound::fakes::FakeServer socksProxy(outbound::fakes::socksSession(socksMutex, socksRequests));
    TempDir squidDir;
    Squid squid(squidDir);

    struct Case {
        std::string name, proxyUrl;
    };
    for (const auto& c : {Case{"http proxy", "http://" + httpProxy.hostPort()},
                          Case{"squid, which drops Upgrade from what it forwards", squid.url()},
                          Case{"socks5 proxy", "socks5://" + socksProxy.hostPort()}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WebSocketServer backend(dir);
        WebSocketJunction junction(dir, "http://" + backend.hostPort(),
                                   fmt::format(R"({{"http_proxy":"{}"}})", c.proxyUrl));
        expectChecksPass(dir, junction.base(), {"text-and-binary", "client-close"});
        EXPECT_TRUE(junction.waitForTunnelsClosed(backend.hostPort(), 2)) << junction.process().log();
    }

    // An upgrade through an http proxy asks it for a tunnel to the backend.
    auto heads = httpProxy.requests();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_THAT(heads[0], StartsWith("CONNECT 127.0.0.1:"));
    std::lock_guard lock(socksMutex);
    EXPECT_EQ(socksRequests.size(), 2u);
}

}  // namespace
}  // namespace junction::testing
