// Pools of rate-limited API keys through the running program, against the
// project's rate-limited API (tests/fixtures/rate_limited_api.py, one key per
// port): a 429 sent on to the next key, the rest each key asks for, the last
// 429 relayed, least requests beside a slow key, and caps with a queue.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace junction::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

// The rate-limited API on `keys` ports of its own, every key starting with
// the command line's `options`.
class RateLimitedApi {
public:
    RateLimitedApi(const TempDir& dir, int keys, std::vector<std::string> options)
        : process_(dir, JUNCTION_PYTHON, arguments(keys, std::move(options)), {}, "rate-limited-api.log") {
        if (!process_.waitForLog("\n", 20s)) throw std::runtime_error("rate-limited API: " + process_.log());
        std::istringstream firstLine(process_.log().substr(0, process_.log().find('\n')));
        for (int port = 0; firstLine >> port;) ports_.push_back(port);
        if (ports_.size() != static_cast<std::size_t>(keys)) throw std::runtime_error("ports: " + process_.log());
    }

    int port(std::size_t key) const { return ports_.at(key); }
    std::vector<std::string> urls() const {
        std::vector<std::string> all;
        for (int p : ports_) all.push_back(fmt::format("http://127.0.0.1:{}", p));
        return all;
    }
    std::string host(std::size_t key) const { return fmt::format("127.0.0.1:{}", port(key)); }

    // Changes the options of one key (a JSON object's members), then refills
    // every bucket: a key's bucket takes its new size on a reset.
    void configure(std::size_t key, const std::string& members) const {
        post("/__mode", fmt::format(R"({{"key":"port {}",{}}})", port(key), members));
        post("/__reset", "");
    }

    // A counter of /__stats for one key ("calls", "limited", "max_calls_in_a_rest", ...).
    std::int64_t figure(std::size_t key, const char* name) const {
        auto reply = get(port(0), "/__stats");
        if (!reply) return -1;
        auto stats = boost::json::parse(reply->body).as_object();
        auto* of = stats.if_contains(fmt::format("port {}", port(key)));
        return of ? of->as_object().at(name).to_number<std::int64_t>() : 0;
    }

private:
    static std::vector<std::string> arguments(int keys, std::vector<std::string> options) {
        std::vector<std::string> all{JUNCTION_RATE_LIMITED_API};
        for (int i = 0; i < keys; ++i) all.insert(all.end(), {"--port", "0"});
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }

    void post(const std::string& path, const std::string& body) const {
        auto reply = sendRaw(port(0), fmt::format("POST {} HTTP/1.1\r\nHost: api\r\nContent-Length: {}\r\n"
                                                  "Connection: close\r\n\r\n{}",
                                                  path, body.size(), body));
        if (!reply || reply->status != 200) throw std::runtime_error("rate-limited API refused " + path + " " + body);
    }

    Subprocess process_;
    std::vector<int> ports_;
};

// junction with one listener whose pool is `urls` in order, each backend
// with `backendMembers`, and the listener's `listenerMembers`; a cooldown of 30 s.
class PoolJunction {
public:
    PoolJunction(const std::vector<std::string>& urls, const std::string& listenerMembers,
                 const std::string& backendMembers = "")
        : port_(freePort()) {
        std::string backends;
        for (const auto& url : urls)
            backends += fmt::format(R"({}{{"url":"{}"{}}})", backends.empty() ? "" : ",", url, backendMembers);
        dir_.write(
            "config.json",
            fmt::format(
                R"({{"cooldown_seconds":30,"proxy":{{}},"listeners":[{{"listen":"127.0.0.1:{}"{},"backends":[{}]}}]}})",
                port_, listenerMembers, backends));
        process_.emplace(dir_);
        for (int i = 0; i < 500 && !get(port_, "/ruv/status"); ++i) std::this_thread::sleep_for(10ms);
    }

    int port() const { return port_; }
    std::string label() const { return fmt::format("127.0.0.1:{}", port_); }
    std::string log() const { return process_->log(); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 5s) const {
        return process_->waitForLog(text, limit);
    }

    std::optional<HttpReply> call(const std::string& path = "/v1/items") const { return get(port_, path); }

    // The end of the cooldown /ruv/status shows for the backend on
    // `apiPort`; none while it is healthy.
    std::optional<std::string> deadUntil(int apiPort) const {
        auto reply = get(port_, "/ruv/status");
        if (!reply) return std::nullopt;
        const std::string url = fmt::format("http://127.0.0.1:{}", apiPort);
        const auto status = boost::json::parse(reply->body);
        for (const auto& pool : status.as_array())
            for (const auto& backend : pool.at("backends").as_array()) {
                const auto& b = backend.as_object();
                if (b.at("url").as_string() != url) continue;
                if (auto* until = b.if_contains("dead_until")) return std::string(until->as_string());
            }
        return std::nullopt;
    }

    // Waits until the backend on `apiPort` is healthy again; the time that took.
    std::optional<std::chrono::milliseconds> timeUntilBack(int apiPort, std::chrono::milliseconds limit) const {
        auto start = Clock::now();
        while (Clock::now() - start < limit) {
            if (!deadUntil(apiPort)) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    TempDir dir_;
    int port_;
    std::optional<JunctionProcess> process_;
};

std::size_t occurrencesIn(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Seconds from the local clock's now to a clock time "HH:MM:SS" of the next
// twelve hours (or the last twelve).
long secondsFromNow(const std::string& clock) {
    int h = 0, m = 0, s = 0;
    if (std::sscanf(clock.c_str(), "%d:%d:%d", &h, &m, &s) != 3) return -1'000'000;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    long diff = (h * 3600L + m * 60 + s) - (local.tm_hour * 3600L + local.tm_min * 60 + local.tm_sec);
    constexpr long day = 86'400;
    return ((diff % day) + day + day / 2) % day - day / 2;
}

// Requests started one after another, `gap` apart, each on its own thread.
struct Burst {
    struct Call {
        std::optional<HttpReply> reply;
        Clock::duration took{};
        Clock::time_point ended{};
    };
    Burst(const PoolJunction& junction, std::size_t count, std::chrono::milliseconds gap) : calls(count) {
        for (std::size_t i = 0; i < count; ++i) {
            threads.emplace_back([&junction, call = &calls[i]] {
                auto start = Clock::now();
                call->reply = junction.call();
                call->ended = Clock::now();
                call->took = call->ended - start;
            });
            std::this_thread::sleep_for(gap);
        }
    }
    std::vector<Call>& finish() {
        for (auto& t : threads) t.join();
        threads.clear();
        return calls;
    }
    ~Burst() { finish(); }

    std::vector<Call> calls;
    std::vector<std::thread> threads;
};

TEST(RateLimitedPoolTest, A429GoesOnToTheNextKeyWhichServesWhileTheFirstRests) {
    TempDir dir;
    RateLimitedApi api(dir, 3, {"--rate", "100", "--burst", "100"});
    api.configure(0, R"("rate":0.5,"burst":0)");  // every call 429, Retry-After: 2
    PoolJunction junction(api.urls(), R"(,"retry_statuses":[429])");

    auto first = junction.call();
    ASSERT_TRUE(first) << junction.log();
    EXPECT_EQ(first->status, 200);
    EXPECT_THAT(first->body, HasSubstr(fmt::format("port {}", api.port(1))));
    auto log = junction.log();
    EXPECT_THAT(log, HasSubstr(fmt::format("[warn] {} -> {}: HTTP 429 \u2014 retrying next backend", junction.label(),
                                           api.host(0))));
    EXPECT_THAT(log, HasSubstr(fmt::format("[circuit] backend {} answered 429, cooldown until", api.host(0))));

    // While the first key rests, the others serve every request.
    for (int i = 0; i < 6; ++i) {
        auto reply = junction.call();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    EXPECT_EQ(api.figure(0, "calls"), 1);
    EXPECT_EQ(api.figure(0, "calls_in_rests"), 0);
    EXPECT_EQ(api.figure(1, "calls") + api.figure(2, "calls"), 7);
    EXPECT_GT(api.figure(2, "calls"), 0);
}

// How a key says how long to rest, and how long it then rests.
struct CooldownSource {
    const char* name;
    const char* keyOptions;  // the limited key's options in /__mode
    long seconds;            // the rest it should get
};

class CooldownSourceTest : public ::testing::TestWithParam<CooldownSource> {};

TEST_P(CooldownSourceTest, TheKeyRestsAsLongAsItsAnswerSays) {
    const auto& source = GetParam();
    TempDir dir;
    RateLimitedApi api(dir, 2, {"--rate", "100", "--burst", "100"});
    api.configure(0, source.keyOptions);
    PoolJunction junction(api.urls(), R"(,"retry_statuses":[429])");

    auto reply = junction.call();
    ASSERT_TRUE(reply) << junction.log();
    EXPECT_EQ(reply->status, 200);
    auto until = junction.deadUntil(api.port(0));
    ASSERT_TRUE(until) << junction.log();
    EXPECT_NEAR(secondsFromNow(*until), source.seconds, 1) << *until;
    EXPECT_THAT(junction.log(),
                HasSubstr(fmt::format("[circuit] backend {} answered 429, cooldown until {}", api.host(0), *until)));
    if (source.seconds < 30) {
        auto back = junction.timeUntilBack(api.port(0), 5s);
        ASSERT_TRUE(back);
        EXPECT_LE(*back, std::chrono::seconds(source.seconds) + 1s);
    }
}

INSTANTIATE_TEST_SUITE_P(RateLimitedPoolTest, CooldownSourceTest,
                         ::testing::Values(CooldownSource{"RetryAfterSeconds", R"("mode":"seconds","rate":1,"burst":0)",
                                                          1},
                                           CooldownSource{"RetryAfterDate", R"("mode":"date","rate":1,"burst":0)", 1},
                                           CooldownSource{"RetryAfterMs", R"("mode":"ms","rate":0.8,"burst":0)", 1},
                                           CooldownSource{"NoneSoTheCooldown", R"("mode":"status","status":429)", 30}),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers that come in while a rest is under way, each after its delay:
// a longer rest extends it, a shorter one leaves it as it is. The API answers
// at once, so a backend of the test's own holds the answers back.
TEST(RateLimitedPoolTest, ARestIsExtendedButNeverShortened) {
    FakeBackend backend("key", [](const RawRequest& request) {
        int delayMs = 0, retryAfter = 0;
        std::sscanf(request.head.c_str(), "GET /after/%d/%d", &delayMs, &retryAfter);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        return fmt::format("HTTP/1.1 429 Too Many Requests\r\nRetry-After: {}\r\nContent-Length: 7\r\n\r\nlimited",
                           retryAfter);
    });
    PoolJunction junction({backend.url()}, R"(,"retry_statuses":[429])");

    std::vector<std::optional<HttpReply>> replies(3);
    std::vector<std::thread> clients;
    const char* paths[] = {"/after/300/4", "/after/600/1", "/after/900/8"};
    for (std::size_t i = 0; i < 3; ++i) clients.emplace_back([&, i] { replies[i] = junction.call(paths[i]); });
    for (auto& c : clients) c.join();

    for (const auto& reply : replies) {
        ASSERT_TRUE(reply) << junction.log();
        EXPECT_EQ(reply->status, 429);
    }
    EXPECT_THAT(replies[1]->head, HasSubstr("Retry-After: 1\r\n"));
    const std::string host = backend.url().substr(std::string_view("http://").size());
    std::string log = junction.log();
    std::vector<long> ends;
    const std::regex line(fmt::format(R"(\[circuit\] backend {} answered 429, cooldown until (\d\d:\d\d:\d\d))",
                                      std::regex_replace(host, std::regex("\\."), "\\.")));
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        ends.push_back(secondsFromNow((*it)[1]));
    ASSERT_EQ(ends.size(), 2u) << log;  // the 4 s rest, then the 8 s one; the 1 s one changed nothing
    EXPECT_NEAR(ends[0], 3, 1);
    EXPECT_NEAR(ends[1], 8, 1);
}

TEST(RateLimitedPoolTest, WhenEveryKeyIsLimitedTheLast429IsRelayedAsItCame) {
    TempDir dir;
    RateLimitedApi api(dir, 2, {"--rate", "0.5", "--burst", "0"});  // every call 429, Retry-After: 2
    PoolJunction junction(api.urls(), R"(,"retry_statuses":[429])");

    auto reply = junction.call();
    ASSERT_TRUE(reply) << junction.log();
    EXPECT_EQ(reply->status, 429);
    EXPECT_THAT(reply->head, HasSubstr("Retry-After: 2\r\n"));
    EXPECT_THAT(reply->body, HasSubstr(fmt::format(R"("key": "port {}")", api.port(1))));
    auto log = junction.log();
    EXPECT_EQ(occurrencesIn(log, "retrying next backend"), 1u) << log;
    for (std::size_t key : {0u, 1u}) {
        EXPECT_THAT(log, HasSubstr(fmt::format("[circuit] backend {} answered 429, cooldown until", api.host(key))));
        EXPECT_EQ(api.figure(key, "calls"), 1);
    }
    EXPECT_THAT(log, Not(HasSubstr("marking dead")));

    // Both keys rest: the next request reaches neither.
    auto resting = junction.call();
    ASSERT_TRUE(resting);
    EXPECT_EQ(resting->status, 503);
    EXPECT_EQ(api.figure(0, "calls") + api.figure(1, "calls"), 2);
}

// A first key that answers `status`, under the listener's retry statuses.
struct StatusCase {
    const char* name;
    int status;
    const char* retryStatuses;
    bool retried;     // the request went on to the second key
    bool markedDead;  // relayed, and the key marked as failed
};

class RetryStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RetryStatusTest, OnlyListedStatusesGoOnToTheNextKey) {
    const auto& c = GetParam();
    TempDir dir;
    RateLimitedApi api(dir, 2, {"--rate", "100", "--burst", "100"});
    api.configure(0, fmt::format(R"("mode":"status","status":{})", c.status));
    PoolJunction junction(api.urls(), fmt::format(R"(,"retry_statuses":{})", c.retryStatuses));

    auto reply = junction.call();
    ASSERT_TRUE(reply) << junction.log();
    EXPECT_EQ(reply->status, c.retried ? 200 : c.status);
    EXPECT_EQ(api.figure(1, "calls"), c.retried ? 1 : 0);
    auto log = junction.log();
    const std::string attempt = fmt::format("{} -> {}: HTTP {} \u2014 ", junction.label(), api.host(0), c.status);
    EXPECT_EQ(log.find(attempt + "retrying next backend") != std::string::npos, c.retried) << log;
    EXPECT_EQ(log.find(attempt + "marking dead") != std::string::npos, c.markedDead) << log;
    EXPECT_EQ(junction.deadUntil(api.port(0)).has_value(), c.retried || c.markedDead);
}

INSTANTIATE_TEST_SUITE_P(RateLimitedPoolTest, RetryStatusTest,
                         ::testing::Values(StatusCase{"Listed429", 429, "[429]", true, false},
                                           StatusCase{"Listed503", 503, "[429,503]", true, false},
                                           StatusCase{"Unlisted503", 503, "[429]", false, true},
                                           StatusCase{"Unlisted429", 429, "[503]", false, false},
                                           StatusCase{"Unlisted404", 404, "[429,503]", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two keys, the first ten times slower: how many calls each balance sends it.
TEST(RateLimitedPoolTest, LeastRequestsSendsASlowKeyFewCalls) {
    for (const char* balance : {"rotation", "least_requests"}) {
        SCOPED_TRACE(balance);
        TempDir dir;
        RateLimitedApi api(dir, 2, {"--mode", "slow", "--delay", "0.03"});
        api.configure(0, R"("delay":0.3)");
        PoolJunction junction(api.urls(), fmt::format(R"(,"balance":"{}")", balance));

        constexpr std::size_t requests = 16;
        Burst burst(junction, requests, 40ms);
        Clock::duration slowest{};
        for (const auto& call : burst.finish()) {
            ASSERT_TRUE(call.reply);
            EXPECT_EQ(call.reply->status, 200);
            slowest = std::max(slowest, call.took);
        }
        auto slowCalls = api.figure(0, "calls");
        EXPECT_EQ(slowCalls + api.figure(1, "calls"), static_cast<std::int64_t>(requests));
        if (std::string_view(balance) == "rotation") {
            EXPECT_EQ(slowCalls, static_cast<std::int64_t>(requests / 2));
        } else {
            EXPECT_LE(slowCalls, static_cast<std::int64_t>(requests / 4));
        }
    }
}

// Two keys of one answer at a time, both busy: a third request waits for
// `queueSeconds` (none: not at all) and is refused.
struct BusyCase {
    const char* name;
    int queueSeconds;
    std::chrono::milliseconds refusedAfterAtLeast, refusedBefore;
};

class AllBusyTest : public ::testing::TestWithParam<BusyCase> {};

TEST_P(AllBusyTest, KeysAtTheirCapArePassedOverThenTheRequestIsRefused) {
    const auto& c = GetParam();
    TempDir dir;
    RateLimitedApi api(dir, 2, {"--mode", "slow", "--delay", "1.8"});
    PoolJunction junction(api.urls(), fmt::format(R"(,"balance":"least_requests","queue_seconds":{})", c.queueSeconds),
                          R"(,"max_in_flight":1)");

    Burst burst(junction, 3, 100ms);
    auto& calls = burst.finish();
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(calls[i].reply);
        EXPECT_EQ(calls[i].reply->status, 200);
    }
    const auto& refused = calls[2];
    ASSERT_TRUE(refused.reply) << junction.log();
    EXPECT_EQ(refused.reply->status, 503);
    EXPECT_THAT(refused.reply->head, HasSubstr("Retry-After: 1\r\n"));
    EXPECT_THAT(refused.reply->body, HasSubstr("all backends busy"));
    EXPECT_GE(refused.took, c.refusedAfterAtLeast);
    EXPECT_LT(refused.took, c.refusedBefore);

    auto log = junction.log();
    EXPECT_EQ(occurrencesIn(log, fmt::format("[circuit] {}: all backends busy, returning 503", junction.label())), 1u)
        << log;
    EXPECT_THAT(log, Not(HasSubstr("cooldown until")));
    EXPECT_EQ(api.figure(0, "calls"), 1);
    EXPECT_EQ(api.figure(1, "calls"), 1);
}

INSTANTIATE_TEST_SUITE_P(RateLimitedPoolTest, AllBusyTest,
                         ::testing::Values(BusyCase{"WithoutAQueue", 0, 0ms, 500ms},
                                           BusyCase{"AfterTheQueueWait", 1, 900ms, 1700ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimitedPoolTest, AFullPoolQueuesRequestsInArrivalOrder) {
    TempDir dir;
    RateLimitedApi api(dir, 1, {"--mode", "slow", "--delay", "0.25"});
    PoolJunction junction(api.urls(), R"(,"queue_seconds":5)", R"(,"max_in_flight":1)");

    constexpr std::size_t requests = 4;
    const auto start = Clock::now();
    Burst burst(junction, requests, 40ms);
    const auto& calls = burst.finish();
    for (const auto& call : calls) {
        ASSERT_TRUE(call.reply) << junction.log();
        EXPECT_EQ(call.reply->status, 200);
    }
    // One call at a time, each after the one that came before it.
    for (std::size_t i = 1; i < requests; ++i) EXPECT_GE(calls[i].ended - calls[i - 1].ended, 200ms) << i;
    EXPECT_GE(Clock::now() - start, 1s);
    EXPECT_THAT(junction.log(), Not(HasSubstr("all backends busy")));
}

TEST(RateLimitedPoolTest, AClientThatLeavesTheQueueGivesUpItsPlace) {
    TempDir dir;
    RateLimitedApi api(dir, 1, {"--mode", "slow", "--delay", "0.8"});
    PoolJunction junction(api.urls(), R"(,"queue_seconds":10)", R"(,"max_in_flight":1)");
    const std::string request = "GET /v1/items HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

    std::optional<HttpReply> holding, after;
    std::thread holder([&] { holding = junction.call(); });
    ASSERT_TRUE(junction.waitForLog(fmt::format("-> {}", api.host(0))));
    int leaving = connectLoopback(junction.port());
    ::send(leaving, request.data(), request.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(150ms);  // queued behind the holder (nothing shows it)
    std::thread waiting([&] { after = junction.call(); });
    std::this_thread::sleep_for(150ms);
    ::close(leaving);
    holder.join();
    waiting.join();

    ASSERT_TRUE(holding);
    EXPECT_EQ(holding->status, 200);
    ASSERT_TRUE(after) << junction.log();
    EXPECT_EQ(after->status, 200);
    // The one that left was never sent on.
    EXPECT_EQ(api.figure(0, "calls"), 2);
    auto log = junction.log();
    EXPECT_EQ(occurrencesIn(log, fmt::format("[{}] -> {}", junction.label(), api.host(0))), 2u) << log;
    EXPECT_THAT(log, Not(HasSubstr("all backends busy")));
}

}  // namespace
}  // namespace junction::testing
