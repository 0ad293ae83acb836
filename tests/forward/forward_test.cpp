// Forwarding one request with failover: which backends are tried, what the
// client receives, which backends go into cooldown, and what is logged.
#include "forward/forward.hpp"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "http/fakes.hpp"
#include "pool/manual_clock.hpp"

namespace junction::forward {
namespace {

using namespace junction::pool;

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// Serves as the listener's name in log lines and as both arguments for its metrics series. The
// expected log lines below spell it out, so they must change along with it.
constexpr std::string_view label = ":18001";

// A pool of backends a.test:1, b.test:2, ... over a fake transport, and the
// client side of requests forwarded to it. Cooldowns run on a manual clock.
class Forwarding : public ::testing::Test {
protected:
    // Replaces the pool, so backends start afresh with no cooldown. `disabled` holds backend
    // indexes. The transport is kept, with its canned answers and its list of sent requests, so a
    // test that builds several pools has to clear or overwrite those itself.
    void makePool(std::vector<std::int64_t> weights, std::chrono::nanoseconds cooldown = 1h,
                  std::vector<std::size_t> disabled = {}) {
        std::vector<config::BackendConfig> bcs;
        for (std::size_t i = 0; i < weights.size(); ++i)
            bcs.push_back(
                {.URL = host(i), .Weight = weights[i], .Disabled = std::ranges::find(disabled, i) != disabled.end()});
        lb = std::move(*buildLB(bcs, cooldown));
    }
    // Index 0 gives "a.test:1" and index 2 gives "c.test:3". The letter and port both follow the
    // index, so a mixed-up backend shows in any expected line.
    static std::string host(std::size_t i) {
        return std::string(1, static_cast<char>('a' + i)) + ".test:" + std::to_string(i + 1);
    }

    // Answers are keyed by host, and a later one for the same backend replaces the earlier. A
    // backend given none refuses the connection, which is how the tests below provoke failover.
    void answer(std::size_t backend, fixtures::CannedAnswer canned) {
        transport->answers[host(backend)] = std::move(canned);
    }

    // Forwards one request; returns what the client received. Log lines are
    // collected in `log`.
    // `clientTunnel`: the client's side after a protocol switch; none: the
    // client's connection cannot switch.
    std::vector<std::string> forward(http::Request& r, std::shared_ptr<fixtures::TunnelScript> clientTunnel = nullptr) {
        fixtures::RecordingWriter w;
        w.tunnel = std::move(clientTunnel);
        fixtures::StderrCapture capture;
        // Runs the coroutine to its end before going on, so the writer, the capture and the pool
        // it refers to are still alive while it works.
        fixtures::runCoroutine(
            forwardRequest(w, r, {*lb, label, metrics::routeSeries(label, label), policy}, *transport));
        // Overwrites the lines of an earlier call: after several requests `log` describes the last
        // one.
        log = capture.lines();
        return w.events;
    }
    std::vector<std::string> forward(std::string method = "GET", std::string body = "") {
        http::Request r;
        r.method = std::move(method);
        r.path = "/orders";
        r.rawQuery = "page=2";
        r.remoteAddr = "127.0.0.1:40000";
        // The request's body keeps a pointer to this source, so it must live until the call below
        // has returned. An empty body is attached with a stated length of 0.
        fixtures::ClientBody source(body);
        r.body.attach(&source, static_cast<std::int64_t>(body.size()));
        return forward(r);
    }

    // In declaration order, so position i belongs to host(i).
    std::vector<bool> available() const {
        std::vector<bool> out;
        for (const auto& b : lb->backends) out.push_back(b->isAvailable());
        return out;
    }

    static std::string attemptLine(std::size_t i, std::string method = "GET") {
        return method + " /orders [:18001] -> " + host(i);
    }
    // The text after the arrow is the refusal the fake transport reports for a backend without a
    // canned answer.
    static std::string retryLine(std::size_t i) {
        return "[error] :18001 -> " + host(i) + ": dial tcp " + host(i) +
               ": connection refused \u2014 retrying next backend";
    }
    // The end of a cooldown is printed as a time of day that the tests do not fix, so only its
    // shape is matched: eight digits and colons.
    static testing::Matcher<std::string> cooldownLine(std::size_t i) {
        return testing::MatchesRegex("\\[circuit\\] backend " + host(i) + " unavailable, cooldown until [0-9:]{8}");
    }
    static constexpr std::string_view finalLine = "[circuit] :18001: all backends in cooldown, returning 503";

    // Declared before the pool and so destroyed after it. Time stands still unless a test advances
    // it, which lets cooldowns be compared exactly.
    fixtures::ManualClock clock;
    std::shared_ptr<fixtures::FakeTransport> transport = std::make_shared<fixtures::FakeTransport>();
    std::unique_ptr<lbState> lb;
    // Passed anew with each forwarded request, so a change takes effect on the next one without
    // rebuilding the pool.
    PoolPolicy policy;
    std::vector<std::string> log;
};

// The 503 a client gets, telling it to retry after `retryAfter` seconds (none: no such header).
std::vector<std::string> reply503(std::string_view retryAfter) {
    // The header comes first in the list: "20" gives "header 503 [Retry-After: 20, Content-Type:
    // ...]", while an empty argument leaves out the name as well as the value.
    std::string retry = retryAfter.empty() ? "" : fmt::format("Retry-After: {}, ", retryAfter);
    return {"header 503 [" + retry + "Content-Type: text/plain; charset=utf-8, X-Content-Type-Options: nosniff]",
            "write all backends unavailable\n"};
}

TEST_F(Forwarding, PostFailsOverWithTheSameBytesAndLength) {
    makePool({1, 1});
    // Only the second backend has an answer; the first refuses, which forces the body to be sent
    // again from its first byte.
    answer(1, {.headers = {}, .contentLength = 2, .bodyPieces = {"ok"}});
    auto client = forward("POST", "{\"id\":7}");

    EXPECT_THAT(transport->hostsContacted(), ElementsAre(host(0), host(1)));
    for (const auto& sent : transport->sent) EXPECT_EQ(sent.body, "{\"id\":7}");
    EXPECT_THAT(client, ElementsAre("header 200 []", "write ok"));
    // The first backend is put into cooldown before the second attempt is announced.
    EXPECT_THAT(log, ElementsAre(attemptLine(0, "POST"), retryLine(0), cooldownLine(0), attemptLine(1, "POST")));
    EXPECT_THAT(available(), ElementsAre(false, true));
}

TEST_F(Forwarding, RequestWithoutContentSendsNoBodyOnAnyAttempt) {
    makePool({1, 1});
    answer(1, {.contentLength = 0});
    forward("GET");
    // Both backends must have been reached, or the loop below could pass on an empty list.
    ASSERT_EQ(transport->sent.size(), 2u);
    for (const auto& sent : transport->sent) EXPECT_EQ(sent.body, "");
}

TEST_F(Forwarding, ServerErrorIsRelayedAndMarkedWithoutSecondAttempt) {
    makePool({1, 1});
    answer(0, {.status = 502, .contentLength = 3, .bodyPieces = {"bad"}});
    // The second backend would answer well, so a wrong second attempt would change what the client
    // receives.
    answer(1, {});
    auto client = forward();

    EXPECT_THAT(transport->hostsContacted(), ElementsAre(host(0)));
    EXPECT_THAT(client, ElementsAre("header 502 []", "write bad"));
    EXPECT_THAT(
        log, ElementsAre(attemptLine(0), "[warn] :18001 -> a.test:1: HTTP 502 \u2014 marking dead", cooldownLine(0)));
    EXPECT_THAT(available(), ElementsAre(false, true));
}

TEST_F(Forwarding, ClientErrorsAreRelayedAndNotMarked) {
    // 499 is the last status below the server errors, which do lead to a cooldown.
    for (int status : {200, 404, 499}) {
        makePool({1});
        answer(0, {.status = status, .contentLength = 0});
        auto client = forward();
        EXPECT_THAT(client, ElementsAre("header " + std::to_string(status) + " []")) << status;
        EXPECT_THAT(log, ElementsAre(attemptLine(0))) << status;
        EXPECT_THAT(available(), ElementsAre(true)) << status;
    }
}

TEST_F(Forwarding, AllCoolingDownAnswers503WithoutAnyAttempt) {
    makePool({1, 1});
    {
        // Marking a backend writes a log line of its own; the capture keeps it out of the test
        // output.
        fixtures::StderrCapture quiet;
        for (const auto& b : lb->backends) b->markDead();
    }
    auto client = forward();
    EXPECT_THAT(transport->sent, IsEmpty());
    // The default cooldown of one hour, counted whole because the clock has not moved since the
    // marking.
    EXPECT_EQ(client, reply503("3600"));
    EXPECT_THAT(log, ElementsAre(finalLine));
}

TEST_F(Forwarding, EveryBackendRefusingGives503AfterOneAttemptEach) {
    makePool({1, 1});
    auto client = forward();
    EXPECT_EQ(client, reply503("3600"));
    // The closing line comes once, after both backends have had their attempt and gone into
    // cooldown.
    EXPECT_THAT(log, ElementsAre(attemptLine(0), retryLine(0), cooldownLine(0), attemptLine(1), retryLine(1),
                                 cooldownLine(1), finalLine));
    EXPECT_THAT(available(), ElementsAre(false, false));
}

// Rounded up, so that a client retrying on time finds a backend back.
TEST_F(Forwarding, RetryAfterGivesWholeSecondsUntilTheFirstBackendReturns) {
    makePool({1, 1}, 30s);
    {
        fixtures::StderrCapture quiet;
        lb->backends[0]->markDead();  // back after 30 s
        clock.advance(10s);
        lb->backends[1]->markDead();  // back after 40 s
    }
    struct Step {
        std::chrono::nanoseconds wait;
        std::string retryAfter;
    };
    // The waits add up, starting 10 s after the first marking. At 10 s there are 20 s left; at
    // 19.5 s there are 10.5 s left, rounded up to 11; at 30 s nothing is left, yet the answer is 1
    // and not 0.
    for (const auto& [wait, retryAfter] : {Step{0s, "20"}, Step{9500ms, "11"}, Step{10500ms, "1"}}) {
        clock.advance(wait);
        EXPECT_EQ(forward(), reply503(retryAfter)) << "after " << wait.count() << " ns more";
    }
    // Holds for the last step too: at exactly 30 s the first backend still counts as cooling down
    // and is not tried.
    EXPECT_THAT(transport->sent, IsEmpty());
}

// A disabled backend never comes back by itself: it counts for nothing, and
// a pool of disabled backends gives no time to retry after.
TEST_F(Forwarding, RetryAfterIgnoresDisabledBackends) {
    makePool({1, 1}, 30s, {0});
    // The enabled backend refuses and starts its 30 s cooldown during this request, so the answer
    // counts the full time.
    EXPECT_EQ(forward(), reply503("30"));
    // With both disabled there is no cooldown to wait out, hence a 503 without the header.
    makePool({1, 1}, 30s, {0, 1});
    EXPECT_EQ(forward(), reply503(""));
}

// By weight the third backend would hold the following slots as well. After a failure the rest are
// taken in declaration order instead, wrapping round from the end to the first.
TEST_F(Forwarding, FailoverIgnoresWeightsAndTakesDeclarationOrder) {
    makePool({1, 1, 5});
    lb->pick();  // slot 0: A
    lb->pick();  // slot 1: B; the next request starts at slot 2, which is C
    // None of the three has an answer, so the request runs through them all and shows the complete
    // order.
    forward();
    EXPECT_THAT(transport->hostsContacted(), ElementsAre(host(2), host(0), host(1)));
}

// A cooldown of zero must not make the backend eligible again within the same request, or a pool
// of failing backends would be tried without end.
TEST_F(Forwarding, ZeroCooldownTriesFailedBackendOncePerRequestOnly) {
    makePool({1}, 0ns);
    EXPECT_EQ(forward(), reply503("1"));
    // At the very instant of marking, the backend still counts as cooling down. Without this step
    // the second request would make no attempt.
    clock.advance(1ms);  // the next request comes a moment later
    EXPECT_EQ(forward(), reply503("1"));
    // Two contacts over two requests, thus one for each.
    EXPECT_THAT(transport->hostsContacted(), ElementsAre(host(0), host(0)));
    EXPECT_THAT(log, ElementsAre(attemptLine(0), retryLine(0), cooldownLine(0), finalLine));
}

// A client that expected 100-continue has had its 100 from the server, so
// the backend's is not passed on; it is what is recorded all the same.
TEST_F(Forwarding, InformationalStatusBeforeServerErrorIsWhatIsRecorded) {
    struct Case {
        int informational;
        bool expectContinue;
        std::vector<std::string> client;
    };
    // The first two cases pass the informational answer on ahead of the final one. The third
    // leaves out the 100 because the request carries an Expect header.
    for (const auto& c : {Case{100, false, {"header 100 []", "header 500 []"}},
                          Case{103, false, {"header 103 []", "header 500 []"}}, Case{100, true, {"header 500 []"}}}) {
        SCOPED_TRACE(fmt::format("{}{}", c.informational, c.expectContinue ? " after Expect" : ""));
        makePool({1, 1});
        answer(0, {.informational = {{c.informational, {}}}, .status = 500, .contentLength = 0});
        http::Request r;
        r.method = "POST";
        r.path = "/orders";
        if (c.expectContinue) r.headers.add("Expect", "100-continue");
        fixtures::ClientBody source("x");
        r.body.attach(&source, 1);
        EXPECT_EQ(forward(r), c.client);
        EXPECT_THAT(log, ElementsAre(attemptLine(0, "POST")));
        // A plain 5xx puts its backend into cooldown, as in
        // ServerErrorIsRelayedAndMarkedWithoutSecondAttempt. Here the informational status came
        // first and is the one judged, so there is neither a warning nor a cooldown.
        EXPECT_THAT(available(), ElementsAre(true, true));
        EXPECT_THAT(transport->hostsContacted(), ElementsAre(host(0)));
        // The transport outlives the round, and its leftover entry would make the next round see
        // two contacts.
        transport->sent.clear();
    }
}

// A switch to the protocol asked for is relayed and carried to its end; any
// other switch is a bad gateway. Either way the backend answered: it is not
// marked and no other backend is tried. An unprintable upgrade type is never
// sent, and a client whose connection cannot be taken over is let go.
TEST_F(Forwarding, ProtocolSwitches) {
    // An empty `asked` means the request carries no upgrade headers. `lastLine` is a regular
    // expression, and empty means that nothing follows the attempt line.
    struct Case {
        std::string name, asked, switched;
        bool clientCanSwitch;
        std::size_t sent;
        std::vector<std::string> client;
        std::string lastLine;  // after the attempt line
    };
    const std::vector<std::string> badGateway = {
        "header 502 [Content-Type: text/plain; charset=utf-8, X-Content-Type-Options: nosniff]", "write bad gateway\n"};
    // The carried case asks for "websocket" and gets "WebSocket": the two match regardless of
    // case, and the client sees the backend's spelling. Its byte counts are those of the scripted
    // texts, 5 for "hello" going up and 7 for "welcome" coming down.
    for (const auto& c : std::vector<Case>{
             {"carried",
              "websocket",
              "WebSocket",
              true,
              1,
              {"switch 101 [Sec-Websocket-Accept: k, Connection: Upgrade, Upgrade: WebSocket]"},
              "\\[upgrade\\] :18001 -> a.test:1: closed after [^,]+, 5 bytes up, 7 bytes down"},
             {"unasked", "", "websocket", true, 1, badGateway,
              "\\[error\\] :18001 -> a.test:1: switched protocols to \"websocket\" unasked"},
             {"another protocol", "websocket", "h2c", true, 1, badGateway,
              "\\[error\\] :18001 -> a.test:1: switched to protocol \"h2c\" where \"websocket\" was asked for"},
             {"unprintable request", "web\x01socket", "websocket", true, 0, {}, ""},
             {"client cannot switch", "websocket", "websocket", false, 1, {"abort"}, ""},
         }) {
        makePool({1, 1});
        auto backendSide = std::make_shared<fixtures::TunnelScript>(fixtures::TunnelScript{.sends = {"welcome"}});
        fixtures::CannedAnswer switching{.status = 101, .tunnel = backendSide};
        // The client's events show this name as Sec-Websocket-Accept, because header names are put
        // into one canonical form on the way.
        switching.headers.add("Sec-WebSocket-Accept", "k");
        switching.headers.add("Connection", "Upgrade");
        switching.headers.add("Upgrade", c.switched);
        answer(0, std::move(switching));
        transport->sent.clear();
        http::Request r;
        r.method = "GET";
        r.path = "/orders";
        if (!c.asked.empty()) {
            r.headers.add("Connection", "Upgrade");
            r.headers.add("Upgrade", c.asked);
        }
        auto clientSide = std::make_shared<fixtures::TunnelScript>(fixtures::TunnelScript{.sends = {"hello"}});
        // Without a tunnel script the writer cannot switch protocols, which ends in an abort even
        // though the backend agreed.
        EXPECT_EQ(forward(r, c.clientCanSwitch ? clientSide : nullptr), c.client) << c.name;
        EXPECT_EQ(transport->sent.size(), c.sent) << c.name;
        // The attempt line is logged even where nothing is sent, so the unprintable request also
        // leaves one line.
        ASSERT_EQ(log.size(), c.lastLine.empty() ? 1u : 2u) << c.name;
        EXPECT_EQ(log[0], attemptLine(0)) << c.name;
        if (!c.lastLine.empty()) {
            EXPECT_THAT(log[1], testing::MatchesRegex(c.lastLine)) << c.name;
        }
        EXPECT_THAT(available(), ElementsAre(true, true)) << c.name;
        if (c.name == "carried") {
            // What one side sends must arrive at the other, so the texts are checked crosswise.
            EXPECT_EQ(backendSide->received, "hello");
            EXPECT_EQ(clientSide->received, "welcome");
        }
    }
}

TEST_F(Forwarding, BodyCutMidwayAbandonsWithoutJudgement) {
    makePool({1, 1});
    // Ten bytes are promised and four arrive. The header has already gone out by then, so neither
    // another backend nor another status is possible, and aborting is what tells the client that
    // the body is incomplete.
    answer(0, {.status = 200, .contentLength = 10, .bodyPieces = {"half"}, .bodyError = "unexpected EOF"});
    auto client = forward();
    EXPECT_THAT(client, ElementsAre("header 200 []", "write half", "abort"));
    EXPECT_THAT(log, ElementsAre(attemptLine(0), "[proxy] a.test:1: response body read failed: unexpected EOF"));
    EXPECT_THAT(transport->hostsContacted(), ElementsAre(host(0)));
    EXPECT_THAT(available(), ElementsAre(true, true));
}

TEST_F(Forwarding, ClientGoneWhileWaitingCancelsWithoutMarking) {
    makePool({1, 1});
    answer(0, {.clientLeavesMeanwhile = true});
    // The request holds a pointer to this signal, so it has to outlive the forwarding.
    http::ClientGone clientGone;
    http::Request r;
    r.method = "GET";
    r.path = "/orders";
    r.clientGone = &clientGone;
    // With the client gone there is nobody to answer, so the request is dropped without trying the
    // second backend.
    EXPECT_THAT(forward(r), ElementsAre("abort"));
    EXPECT_THAT(log, ElementsAre(attemptLine(0)));
    EXPECT_THAT(transport->hostsContacted(), ElementsAre(host(0)));
    EXPECT_THAT(available(), ElementsAre(true, true));
}

TEST_F(Forwarding, UnreadableBodyAnswers400AndContactsNoBackend) {
    makePool({1});
    http::Request r;
    r.method = "POST";
    // Three bytes arrive where 100 are stated. A body this short is read in full before a backend
    // is chosen, so not even an attempt line is logged.
    fixtures::ClientBody source("par", /*breaksOff=*/true);
    r.body.attach(&source, 100);
    EXPECT_THAT(forward(r), ElementsAre("header 400 [Content-Type: text/plain; charset=utf-8, "
                                        "X-Content-Type-Options: nosniff]",
                                        "write failed to read request body\n"));
    EXPECT_THAT(log, IsEmpty());
    EXPECT_THAT(transport->sent, IsEmpty());
}

// A long body goes to the first backend as it arrives. A client breaking
// off in its middle gets 400; the backend, which did nothing wrong, is
// neither marked nor followed by another.
TEST_F(Forwarding, LongBodyBreakingOffWhileSentAnswers400AndMarksNobody) {
    makePool({1, 1});
    // Both backends would answer 200, so the 400 can come only from the broken body.
    answer(0, {});
    answer(1, {});
    // Half of this is sent before the break: one and a half times what is held in memory, so
    // forwarding has begun by the time the client stops.
    const std::size_t statedLength = 3 * http::BodyStore::memoryLimit;
    http::Request r;
    r.method = "POST";
    r.path = "/orders";
    fixtures::ClientBody source(std::string(statedLength / 2, 'x'), /*breaksOff=*/true, /*pieceSize=*/256 * 1024);
    r.body.attach(&source, static_cast<std::int64_t>(statedLength));
    EXPECT_THAT(forward(r), ElementsAre("header 400 [Content-Type: text/plain; charset=utf-8, "
                                        "X-Content-Type-Options: nosniff]",
                                        "write failed to read request body\n"));
    ASSERT_THAT(transport->hostsContacted(), ElementsAre(host(0)));
    EXPECT_EQ(transport->sent[0].body, std::string(statedLength / 2, 'x')) << "sent on until the break";
    EXPECT_THAT(log, ElementsAre(attemptLine(0, "POST")));
    EXPECT_THAT(available(), ElementsAre(true, true));
}

// Lacking descriptors to dial is junction's own fault: 503 at once, nobody marked.
TEST_F(Forwarding, DialFailingForLackOfLocalResourcesMarksNoBackend) {
    makePool({1, 1});
    // The error code sets this apart from a refused connection, which would lead to a cooldown and
    // a second attempt. Here another dial would run into the same shortage.
    answer(0, {.transportError = "dial tcp a.test:1: socket: too many open files",
               .transportErrorCode = std::make_error_code(std::errc::too_many_files_open)});
    // The second backend could answer, which shows that the request stops by decision and not for
    // want of a backend.
    answer(1, {.headers = {}, .contentLength = 2, .bodyPieces = {"ok"}});
    EXPECT_THAT(forward(), ElementsAre("header 503 [Content-Type: text/plain; charset=utf-8, "
                                       "X-Content-Type-Options: nosniff]",
                                       "write out of local resources\n"));
    EXPECT_THAT(transport->hostsContacted(), ElementsAre(host(0)));
    EXPECT_THAT(available(), ElementsAre(true, true));
    EXPECT_THAT(log, ElementsAre(attemptLine(0),
                                 "[error] :18001 -> a.test:1: dial tcp a.test:1: socket: too many open "
                                 "files \u2014 out of local resources, backend not marked"));
}

// A pool of rate-limited keys: an answer whose status the listener retries
// on goes no further than junction while another backend is left.
class RateLimitedPool : public Forwarding {
protected:
    RateLimitedPool() {
        // The policy is filled in before the test body runs. 429 is a client error and 503 a
        // server error, so both kinds are covered.
        for (int status : {429, 503}) policy.retryStatuses.set(status);
    }
    static std::string retryStatusLine(std::size_t i, int status) {
        return fmt::format("[warn] :18001 -> {}: HTTP {} \u2014 retrying next backend", host(i), status);
    }
    // The doubled braces are an escape in the format string and leave {8} in the pattern.
    static testing::Matcher<std::string> restLine(std::size_t i, int status) {
        return testing::MatchesRegex(
            fmt::format("\\[circuit\\] backend {} answered {}, cooldown until [0-9:]{{8}}", host(i), status));
    }
    // How long backend i rests from now.
    std::chrono::nanoseconds restLeft(std::size_t i) const {
        // Can be compared exactly with the expected rest, because both times come from a clock
        // that does not run by itself. The result turns negative once the rest is over.
        return lb->backends[i]->deadUntilTime().mono - TimePoint::now().mono;
    }
    static http::HeaderMap headers(std::vector<std::pair<std::string, std::string>> fields) {
        http::HeaderMap out;
        for (auto& [name, value] : fields) out.add(name, value);
        return out;
    }
};

TEST_F(RateLimitedPool, ListedStatusGoesOnToTheNextBackendWithTheSameBytes) {
    makePool({1, 1});
    answer(0, {.status = 429, .headers = headers({{"Retry-After", "7"}}), .contentLength = 4, .bodyPieces = {"slow"}});
    answer(1, {.contentLength = 2, .bodyPieces = {"ok"}});
    auto client = forward("POST", "{\"id\":7}");

    EXPECT_THAT(transport->hostsContacted(), ElementsAre(host(0), host(1)));
    for (const auto& sent : transport->sent) EXPECT_EQ(sent.body, "{\"id\":7}");
    EXPECT_THAT(client, ElementsAre("header 200 []", "write ok"));
    EXPECT_THAT(log,
                ElementsAre(attemptLine(0, "POST"), retryStatusLine(0, 429), restLine(0, 429), attemptLine(1, "POST")));
    EXPECT_THAT(available(), ElementsAre(false, true));
    // The seven seconds come from the answer's Retry-After and take the place of the pool's
    // one-hour cooldown.
    EXPECT_EQ(restLeft(0), 7s);
}

TEST_F(RateLimitedPool, TheLastBackendLeftHasItsAnswerRelayedAsItCame) {
    makePool({1, 1});
    // The two ask for different rests, 5 s and 6 s, so the relayed header shows whose answer the
    // client received.
    for (std::size_t i : {0, 1})
        answer(i, {.status = 429,
                   .headers = headers({{"Retry-After", std::to_string(5 + i)}}),
                   .contentLength = 4,
                   .bodyPieces = {"slow"}});
    auto client = forward();

    EXPECT_THAT(client, ElementsAre("header 429 [Retry-After: 6]", "write slow"));
    // The last backend has a rest line but no retry line: its answer still sends it into cooldown,
    // though nothing is left to try.
    EXPECT_THAT(
        log, ElementsAre(attemptLine(0), retryStatusLine(0, 429), restLine(0, 429), attemptLine(1), restLine(1, 429)));
    EXPECT_THAT(available(), ElementsAre(false, false));
    // Being relayed does not exempt the answer from setting its backend's rest.
    EXPECT_EQ(restLeft(1), 6s);
}

// What an answer asks for sets the rest; without it the pool's cooldown does.
TEST_F(RateLimitedPool, TheRestComesFromTheAnswerElseFromTheCooldown) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> fields;
        std::chrono::nanoseconds rest;
    };
    // The date case gives 90 s, the span from 20:00:00 to 20:01:30. It is measured from the
    // answer's own Date, so the result does not depend on the current time.
    const std::vector<Case> cases = {
        {"delta-seconds", {{"Retry-After", "12"}}, 12s},
        {"HTTP-date after the answer's Date",
         {{"Date", "Sat, 02 Jan 2027 20:00:00 GMT"}, {"Retry-After", "Sat, 02 Jan 2027 20:01:30 GMT"}},
         90s},
        {"retry-after-ms", {{"retry-after-ms", "1500"}}, 1500ms},
        {"nothing asked", {}, 30s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pool's 30 s differ from the rests asked for, so an ignored header would be noticed.
        makePool({1, 1}, 30s);
        answer(0, {.status = 429, .headers = headers(c.fields), .contentLength = 0});
        answer(1, {.contentLength = 0});
        forward();
        EXPECT_EQ(restLeft(0), c.rest);
    }
}

// A listed 5xx is retried instead of being relayed and marked; an unlisted
// status is what it always was.
TEST_F(RateLimitedPool, OnlyListedStatusesAreRetried) {
    makePool({1, 1});
    answer(0, {.status = 503, .contentLength = 0});
    answer(1, {.contentLength = 0});
    EXPECT_THAT(forward(), ElementsAre("header 200 []"));
    // The 503 leads to the retry and rest lines in place of the "marking dead" warning that an
    // unlisted 5xx gets.
    EXPECT_THAT(log, ElementsAre(attemptLine(0), retryStatusLine(0, 503), restLine(0, 503), attemptLine(1)));

    // The list is now empty. A new pool is needed as well, since the first backend is still
    // resting from the request above.
    policy.retryStatuses.reset();
    makePool({1, 1});
    answer(0, {.status = 429, .contentLength = 0});
    EXPECT_THAT(forward(), ElementsAre("header 429 []"));
    EXPECT_THAT(log, ElementsAre(attemptLine(0)));
    // An unlisted 429 counts as an ordinary client error: it is relayed with no rest, and the
    // second backend is not asked.
    EXPECT_THAT(available(), ElementsAre(true, true));
}

TEST_F(RateLimitedPool, EveryBackendAtItsCapWithoutAQueueIsBusy) {
    // Built by hand because makePool() sets no limit on requests in flight.
    std::vector<config::BackendConfig> bcs = {{.URL = host(0), .Weight = 1, .MaxInFlight = 1}};
    lb = std::move(*buildLB(bcs, 1h));
    // Occupies the backend's single place until the end of the test. Being a local, it gives the
    // place back before the fixture destroys the pool.
    Backend::InFlight held(*lb->backends[0]);
    auto client = forward();

    EXPECT_THAT(transport->sent, IsEmpty());
    // Busy is not the same as cooling down: the body text differs, the client is told to come back
    // after one second, and the backend remains available.
    EXPECT_THAT(client, ElementsAre("header 503 [Retry-After: 1, Content-Type: text/plain; charset=utf-8, "
                                    "X-Content-Type-Options: nosniff]",
                                    "write all backends busy\n"));
    EXPECT_THAT(log, ElementsAre("[circuit] :18001: all backends busy, returning 503"));
    EXPECT_THAT(available(), ElementsAre(true));
}

}  // namespace
}  // namespace junction::forward
