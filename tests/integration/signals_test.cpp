// Stopping and reloading the running program by signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "support.hpp"

namespace junction::testing {
namespace {

// `listenerMore`: further members of the listener, each after a comma.
std::string configWith(const std::string& listen, const std::string& backendUrl, const std::string& listenerMore = "") {
    // Doubled braces are literal braces to fmt, so just the single {} are filled. The last one
    // sits right behind the backends array and still inside the listener object, which is why
    // `listenerMore` must bring its own leading comma and why an empty one leaves valid JSON.
    return fmt::format(
        R"({{"cooldown_seconds":60,"listeners":[{{"listen":"{}","backends":[{{"url":"{}","weight":1}}]{}}}]}})", listen,
        backendUrl, listenerMore);
}

// Holds the answers to /slow until opened (or for ten seconds at most).
class Gate {
public:
    // Nothing sets the flag back, so opening is final and may be repeated: a test opens the gate
    // itself and the fixture's destructor opens it once more.
    void open() { open_ = true; }
    void wait() const {
        // 1000 sleeps of 10ms make up the ten seconds. A waiter returns in the same way whether
        // the gate opened or the time ran out.
        for (int i = 0; i < 1000 && !open_; ++i) std::this_thread::sleep_for(10ms);
    }

private:
    // Atomic because the test's thread sets it while a backend's thread reads it in wait().
    std::atomic<bool> open_{false};
};

// True when the connection on `fd` is closed by the other side within `limit`.
bool closedByPeer(int fd, std::chrono::milliseconds limit = 5s) {
    pollfd p{fd, POLLIN, 0};
    // Zero from poll is a timeout and a negative value an error; both count as not closed.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    // recv gives 0 for an orderly close and -1 for an error such as a reset, and either counts as
    // closed here. Data from the peer makes the result false, and one byte of it is consumed. Use
    // receive() where the two kinds of close must be told apart.
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// Reads what arrives on `fd` into `into` until it holds `text` (true), or,
// when `text` is empty, until the peer closes the connection: true when it
// closes in order, false on a reset. Five seconds at most.
bool receive(int fd, std::string& into, std::string_view text = {}) {
    // Fixed once, before the loop, so a peer that sends a little at a time cannot stretch the
    // limit.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The test for empty `text` must come first: find() of an empty string succeeds at position 0
    // and would end the loop before anything was read.
    while (text.empty() || into.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // `left` is checked before poll sees it, because poll takes a negative timeout as waiting
        // without end.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // An orderly close is success only when the close was what the caller waited for; if
        // `text` was still missing, it is a failure.
        if (n <= 0) return text.empty() && n == 0;
        // Whatever arrived along with `text` is kept too, so a later call with the same string
        // carries on where this one stopped.
        into.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Takes one connection and answers its request with the head and the first
// chunk of the body at once, the rest once `gate` opens; then waits for the
// other side to close.
class StreamingBackend {
public:
    static constexpr std::string_view head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk framing: the size 5 in hexadecimal, then the five bytes of "first".
    static constexpr std::string_view firstChunk = "5\r\nfirst\r\n";
    // A chunk of 4 bytes, then the zero-size chunk that ends the body. Until this is sent the
    // response is incomplete and its request stays in flight.
    static constexpr std::string_view rest = "4\r\nrest\r\n0\r\n\r\n";

    // `gate` is held by reference for the life of the thread, so it must outlive this object.
    explicit StreamingBackend(const Gate& gate) : listenFd_(listenOnLoopback(0, &port_)) {
        thread_ = std::thread([this, &gate] {
            pollfd p{listenFd_, POLLIN, 0};
            // The wait for a connection is bounded so that the join in the destructor returns even
            // if no client ever comes.
            if (::poll(&p, 1, 10'000) <= 0) return;
            int fd = ::accept(listenFd_, nullptr, nullptr);
            std::string request;
            if (receive(fd, request, "\r\n\r\n")) {
                std::string start = std::string(head) + std::string(firstChunk);
                ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
                gate.wait();
                ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                // With no text given this reads until the other side closes, for up to five
                // seconds. `request` merely serves as a place for the bytes.
                receive(fd, request);
            }
            ::close(fd);
        });
    }
    ~StreamingBackend() {
        // The join comes before the close because the thread still polls and accepts on listenFd_.
        thread_.join();
        ::close(listenFd_);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

private:
    // Must stay above listenFd_: members are initialised in order of declaration, and
    // listenOnLoopback() writes the chosen port here while listenFd_ is being initialised.
    // Declared later, it would be set back to 0.
    int port_ = 0;
    int listenFd_;
    std::thread thread_;
};

// Puts the program, run as a subprocess, in front of a backend whose /slow answers hang on the
// gate. A test calls start(), brings requests in flight, sends a signal and then decides through
// the gate when those requests may finish.
class SignalsTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so a handler still waiting after a failed assertion
    // is let go instead of sitting out its ten seconds.
    ~SignalsTest() override { gate.open(); }

    void start(std::vector<std::string> args = {}, const std::string& listenerMore = "") {
        // The file has to exist before the process starts, since the program reads it at start-up.
        dir.write("config.json", configWith(address, backend.url(), listenerMore));
        junction.emplace(dir, std::move(args));
        ASSERT_TRUE(junction->waitForLog("admin UI:"));
        // The log line alone does not prove that requests are answered, so a status request is
        // repeated until one is, up to 500 times with 10ms between.
        for (int i = 0; i < 500 && !get(port, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);
    }

    // A GET /slow on its own thread, in flight once the backend has it.
    std::future<std::optional<HttpReply>> slowRequest() {
        auto arrived = [this] {
            auto requests = backend.requests();
            return std::ranges::any_of(requests, [](const RawRequest& r) { return r.head.starts_with("GET /slow"); });
        };
        // The 20s exceed the gate's ten, so the client does not give up before the backend
        // answers.
        auto reply = std::async(std::launch::async, [this] { return get(port, "/slow", "", 20s); });
        for (int i = 0; i < 500 && !arrived(); ++i) std::this_thread::sleep_for(10ms);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to return the future.
        EXPECT_TRUE(arrived());
        return reply;
    }

    int reloadLines() const {
        auto log = junction->log();
        int lines = 0;
        for (auto at = log.find("[reload]"); at != std::string::npos; at = log.find("[reload]", at + 1)) ++lines;
        return lines;
    }

    // Declared before `backend`, whose handler uses it: members are destroyed in reverse order, so
    // the gate outlasts the backend.
    Gate gate;
    FakeBackend backend{"slow", [this](const RawRequest& r) {
                            if (r.head.starts_with("GET /slow")) gate.wait();
                            return FakeBackend::okResponse("answered");
                        }};
    TempDir dir;
    int port = freePort();
    std::string address = fmt::format("127.0.0.1:{}", port);
    // Empty until start() has written the configuration. Being last, it is destroyed before the
    // backend and the directory it works with.
    std::optional<JunctionProcess> junction;
};

// One connection is left idle after a finished request and another has a request held at the gate,
// so the two treatments can be seen side by side.
TEST_F(SignalsTest, TermClosesListenersAndIdleConnectionsAndFinishesRequestsInFlight) {
    start();
    int idle = connectLoopback(port);
    auto first = exchange(idle, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    auto inFlight = slowRequest();

    junction->signal(SIGTERM);
    // The count is 1: the idle connection is open but has no request in flight.
    EXPECT_TRUE(
        junction->waitForLog("[shutdown] SIGTERM: listeners closed; waiting up to 30s for 1 request(s) in flight\n"));
    EXPECT_TRUE(closedByPeer(idle));
    ::close(idle);
    int refused = 0;
    for (int i = 0; i < 100 && (refused = connectLoopback(port)) >= 0; ++i) {
        ::close(refused);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(refused, -1) << "new connections are still accepted";
    // The gate is still shut here, so an exit within these 200ms would mean the request was
    // abandoned.
    EXPECT_FALSE(junction->waitExit(200ms)) << "exited with a request in flight";

    gate.open();
    auto reply = inFlight.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "answered");
    EXPECT_EQ(junction->waitExit(), 0);
    auto log = junction->log();
    // First and last position agree only if the tag occurs once; that it occurs at all was
    // established by the wait above.
    EXPECT_EQ(log.find("[shutdown]"), log.rfind("[shutdown]")) << "more than one line:\n" << log;
}

// Clients keep their connections open: an answer that had not started when
// SIGTERM came says the connection closes, so that no client sends its next
// request onto a connection about to close. One that had started cannot say
// so any more; it ends whole and its connection closes in order after it.
TEST_F(SignalsTest, TermMakesEveryAnswerNotYetStartedSayConnectionClose) {
    // Created before start() because its port goes into the configuration.
    StreamingBackend streaming(gate);
    start({}, fmt::format(R"(,"routes":[{{"prefix":"/started","backends":[{{"url":"{}"}}]}}])", streaming.url()));
    constexpr int waiting = 20;
    std::vector<int> connections;
    std::vector<std::future<std::optional<HttpReply>>> replies;
    for (int i = 0; i < waiting; ++i) {
        connections.push_back(connectLoopback(port));
        // The descriptor is copied into the closure; a reference into `connections` could dangle
        // once push_back moves the elements.
        replies.push_back(std::async(std::launch::async, [fd = connections.back()] {
            return exchange(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        }));
    }
    auto allArrived = [this] {
        auto requests = backend.requests();
        return std::ranges::count_if(requests, [](const RawRequest& r) { return r.head.starts_with("GET /slow"); }) ==
               waiting;
    };
    for (int i = 0; i < 500 && !allArrived(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(allArrived());
    int started = connectLoopback(port);
    std::string streamed;
    const std::string request = "GET /started HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(started, request.data(), request.size(), MSG_NOSIGNAL);
    // Once the first chunk has reached the client, the head has too, so this answer counts as
    // started before the signal.
    ASSERT_TRUE(receive(started, streamed, "first\r\n")) << streamed;

    junction->signal(SIGTERM);
    // 20 requests held at the gate plus the half-sent one make 21.
    ASSERT_TRUE(junction->waitForLog(fmt::format(
        "[shutdown] SIGTERM: listeners closed; waiting up to 30s for {} request(s) in flight\n", waiting + 1)))
        << junction->log();
    gate.open();
    for (int i = 0; i < waiting; ++i) {
        auto reply = replies[i].get();
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "answered");
        EXPECT_THAT(reply->head, ::testing::HasSubstr("\r\nConnection: close\r\n")) << "request " << i;
        EXPECT_TRUE(closedByPeer(connections[i])) << "request " << i;
        ::close(connections[i]);
    }
    // Appends to what was read before the signal, so `streamed` ends up holding the whole
    // response, and a reset instead of an orderly close fails here.
    EXPECT_TRUE(receive(started, streamed)) << "not closed in order after " << streamed;
    ::close(started);
    EXPECT_THAT(streamed,
                ::testing::EndsWith(std::string(StreamingBackend::firstChunk) + std::string(StreamingBackend::rest)));
    EXPECT_EQ(junction->waitExit(), 0);
}

TEST_F(SignalsTest, SecondSignalExitsAtOnce) {
    start();
    auto inFlight = slowRequest();
    junction->signal(SIGINT);
    // Waiting for the first signal's line ensures that the second arrives while the drain is
    // already under way.
    ASSERT_TRUE(junction->waitForLog("[shutdown] SIGINT: listeners closed"));
    junction->signal(SIGTERM);
    // Two seconds is well below the ten the gate may hold, so the exit cannot come from the
    // request finishing. Status 1 sets this apart from a drain, which ends with 0.
    EXPECT_EQ(junction->waitExit(2s), 1);
    EXPECT_NE(junction->log().find("[shutdown] SIGTERM again: exiting at once with 1 request(s) in flight\n"),
              std::string::npos)
        << junction->log();
    EXPECT_FALSE(inFlight.get()) << "the request in flight got an answer";
}

TEST_F(SignalsTest, DrainBoundCutsRequestsStillInFlight) {
    // A bound of one second against a gate that holds for ten: the bound is reached first.
    start({"-drain", "1"});
    auto inFlight = slowRequest();
    // Taken before the signal is sent, so the measured time cannot come out shorter than the drain
    // itself.
    auto stopped = std::chrono::steady_clock::now();
    junction->signal(SIGTERM);
    EXPECT_EQ(junction->waitExit(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1s);
    EXPECT_NE(junction->log().find("[shutdown] drain bound of 1s reached with 1 request(s) in flight"),
              std::string::npos)
        << junction->log();
    EXPECT_FALSE(inFlight.get());
}

TEST_F(SignalsTest, HupReloadsTheFileAllOrNothingAndWritesNothing) {
    start();
    FakeBackend other("other");
    const std::string next = configWith(address, other.url());
    dir.write("config.json", next);
    junction->signal(SIGHUP);
    // The line must be seen before the next request, which could otherwise still be served by the
    // old table.
    ASSERT_TRUE(junction->waitForLog(
        fmt::format("[reload] {}: default=1 backends, 0 routes, 0 cookie_routes, 0 body_routes\n", address)));
    EXPECT_EQ(get(port, "/")->body, "other");
    EXPECT_EQ(dir.read("config.json"), next);

    struct Case {
        std::string name;
        // Also the expected state afterwards: the same bytes if a file was given, no file if it
        // was removed.
        std::optional<std::string> file;  // none: config.json is removed
        std::string line;
    };
    // The cases run in turn against one process that serves the table from the good reload above.
    // Each of them must fail and leave "other" answering.
    for (const auto& c : std::vector<Case>{
             {"not JSON", "{", "[reload] invalid JSON: "},
             {"no listeners", R"({"listeners":[]})", "[reload] listeners must not be empty\n"},
             {"listener without backends", fmt::format(R"({{"listeners":[{{"listen":"{}"}}]}})", address),
              fmt::format("[reload] listener {} has no backends and no routes\n", address)},
             {"backend url that does not parse", configWith(address, "http://h:port"),
              fmt::format("[reload] reload failed: listener {} default: invalid backend url", address)},
             {"file missing", std::nullopt, "[reload] open config.json: No such file or directory\n"},
         }) {
        SCOPED_TRACE(c.name);
        if (c.file)
            dir.write("config.json", *c.file);
        else
            std::filesystem::remove(dir.path() / "config.json");
        // Counted before the signal, so that the check below proves one new line per reload, not
        // two and not a leftover from an earlier case.
        int before = reloadLines();
        junction->signal(SIGHUP);
        EXPECT_TRUE(junction->waitForLog(c.line)) << junction->log();
        EXPECT_EQ(reloadLines(), before + 1);
        EXPECT_EQ(get(port, "/")->body, "other");
        // For the missing file this shows that a reload does not create a default one, as start-up
        // does.
        EXPECT_EQ(std::filesystem::exists(dir.path() / "config.json"), c.file.has_value()) << "the file was written";
        if (c.file) {
            EXPECT_EQ(dir.read("config.json"), *c.file);
        }
    }
}

}  // namespace
}  // namespace junction::testing
