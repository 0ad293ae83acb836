#include "forward/forward.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "forward/relay.hpp"
#include "forward/tunnel.hpp"
#include "http/retry_after.hpp"
#include "log/logger.hpp"
#include "metrics/counters.hpp"

namespace junction::forward {

using pool::Backend;
using pool::lbState;
using pool::TimePoint;

namespace {

// What one attempt came to; the failover loop decides on this alone.
enum class Outcome {
    failed,           // the backend could not be reached: nothing reached the client
    answered5xx,      // relayed a 5xx: the backend is faulty, but the client has its answer
    retryableStatus,  // answered with a status the listener retries on; nothing of it was relayed yet
    answered,         // relayed an answer below 500, or nothing at all, or carried a tunnel to its end
    badSwitch,        // switched protocols as the request did not ask: nothing reached the client
    clientGone,       // the client left before an answer reached it: nobody is left to answer
    cutShort,         // the relay broke off part-way and has aborted the client's connection
    toRelay,          // a final answer for the client, not relayed yet: the failover loop relays it,
                      // and it becomes answered, answered5xx or cutShort
    bodyFailed,       // the client's body, received while it was sent, broke off or grew too large
    outOfResources,   // junction itself lacked descriptors or memory to reach the backend
};

struct Attempt {
    Outcome outcome;
    int status = 0;  // the first status the client received (an informational one included)
    Error error;     // why the backend could not be reached, or why its switch was refused
    std::unique_ptr<http::BackendResponse> held;  // an answer not relayed yet
};

// Sending one request to one backend again is bounded: a backend that
// refuses every stream fails the request with its last refusal.
constexpr int maxResends = 3;

// Whether a request that brought no answer goes to the same backend again.
// Bodies are kept, so every body can be sent again.
// - Refused unprocessed (an HTTP/2 stream the backend refused or left out of
//   its GOAWAY): the backend never saw it, whatever the method. It is no
//   failure of the backend either, which was closing or busy.
// - Failed on a reused connection before any answer: most likely a
//   connection the backend closed while it sat idle. Sent again when that can
//   do no harm: nothing of it was written, or it may arrive twice.
// - Otherwise (a fresh connection failed, an answer began, or none came in
//   time): the failure is the backend's.
bool maySendAgain(const http::OutboundRequest& request, const http::SendFailure& failure) {
    using Fate = http::SendFailure::Fate;
    if (request.resends == maxResends || (request.clientGone && request.clientGone->fired())) return false;
    switch (failure.fate) {
    case Fate::refusedUnprocessed: return true;
    case Fate::neverWritten: return failure.reusedConnection;
    case Fate::writtenUnanswered: return failure.reusedConnection && request.mayArriveTwice();
    case Fate::answerBroke: return false;
    case Fate::timedOut: return false;
    }
    return false;
}

constexpr int proxyAuthenticationRequired = 407;

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<http::BackendResponse>>> send(http::RoundTripper& transport,
                                                                            http::OutboundRequest& request) {
    for (request.resends = 0;; ++request.resends) {
        auto answer = co_await transport.roundTrip(request);
        if (!answer) {
            if (maySendAgain(request, answer.error())) continue;
            co_return std::unexpected(std::move(answer.error().error));
        }
        // The upstream proxy refused its credentials: the backend was never
        // reached, as when a CONNECT is refused. The proxy's own page is
        // dropped with its connection.
        if ((*answer)->status == proxyAuthenticationRequired && !(*answer)->upstreamProxyHost.empty())
            co_return std::unexpected(Error(
                fmt::format("proxy {}: answered with status {}", (*answer)->upstreamProxyHost, (*answer)->status)));
        co_return std::move(*answer);
    }
}

namespace {

boost::asio::awaitable<Attempt> attempt(const Backend& backend, http::ResponseWriter& w, http::Request& r,
                                        const RoutedPool& to, http::RoundTripper& transport) {
    // A request asking to switch to an unprintable protocol is never sent.
    auto out = outboundCopy(r, backend.URL, backend.injectedHeaders);
    if (!out) co_return Attempt{Outcome::answered};
    InformationalRelay informational(w, r);
    out->informational = &informational;
    out->answerTimeout = to.policy.responseTimeout;
    out->leavesInBatch = r.version == 20;

    // The coroutine stays on its worker: one thread's counters throughout.
    auto& counters = metrics::local().backends.at(backend.series);
    counters.attempts.add();
    const auto sent = std::chrono::steady_clock::now();
    auto answer = co_await send(transport, *out);
    if (out->resends > 0)
        counters.retries[static_cast<std::size_t>(metrics::RetryReason::resent)].add(
            static_cast<std::uint64_t>(out->resends));
    if (!answer) {
        if (r.body.failed()) co_return Attempt{Outcome::bodyFailed};
        // Nobody is left to answer, and the backend did nothing wrong.
        if (r.clientLeft()) co_return Attempt{Outcome::clientGone};
        Outcome outcome = outOfLocalResources(answer.error().code()) ? Outcome::outOfResources : Outcome::failed;
        co_return Attempt{outcome, 0, std::move(answer.error())};
    }
    counters.upstreamDuration.observe(std::chrono::steady_clock::now() - sent);
    int status = informational.firstCode();
    if ((*answer)->status == 101) {
        // Dropping the answer closes the backend's connection.
        if (auto refusal = switchRefusal(out->upgrade, **answer))
            co_return Attempt{Outcome::badSwitch, status, Error(std::move(*refusal))};
        if (!co_await relaySwitch(w, **answer, to.label, backend.URL.host)) co_return Attempt{Outcome::clientGone};
        co_return Attempt{Outcome::answered};
    }
    if (to.policy.retriesOn((*answer)->status))
        co_return Attempt{Outcome::retryableStatus, (*answer)->status, {}, std::move(*answer)};
    if (status == 0) status = (*answer)->status;
    co_return Attempt{Outcome::toRelay, status, {}, std::move(*answer)};
}

// How long a backend rests after an answer the listener retries on: what the
// answer asks for, else the pool's cooldown.
std::chrono::nanoseconds restAfter(const Backend& backend, const http::BackendResponse& answer) {
    const auto& h = answer.headers;
    auto asked = http::retryAfter(h.get("Retry-After"), h.get("retry-after-ms"), h.get("Date"),
                                  std::chrono::system_clock::now());
    return asked ? std::chrono::nanoseconds(*asked) : backend.cooldownLength();
}

// Waits in the pool's room, behind those that came before, until a backend
// has room for the request, for at most `limit`. Null when the wait ran out,
// the client left, or no backend is left that could make room.
boost::asio::awaitable<Backend*> waitForRoom(const lbState& lb, http::Request& r, std::chrono::seconds limit) {
    namespace asio = boost::asio;
    // Woken from the worker that freed a slot: the wake is posted to this
    // one, which alone touches the timer, and finds the timer gone once the
    // wait is over.
    struct Wake {
        asio::steady_timer* timer = nullptr;
        bool woken = false;
    };
    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Wake>();
    auto waiter = lb.room.enter([executor, wake] {
        asio::post(executor, [wake] {
            wake->woken = true;
            if (wake->timer) wake->timer->cancel();
        });
    });
    constexpr std::chrono::seconds longestWait{std::numeric_limits<std::int32_t>::max()};
    asio::steady_timer timer(executor, std::chrono::steady_clock::now() + std::min(limit, longestWait));
    for (;;) {
        // Asked again once queued, so that a slot freed meanwhile is not missed.
        if (Backend* backend = lb.pick()) {
            lb.room.leave(waiter);
            co_return backend;
        }
        if (!lb.hasBusyBackend() || r.clientLeft()) break;
        wake->timer = &timer;
        if (r.clientGone) r.clientGone->onFire([&timer] { timer.cancel(); });
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (r.clientGone) r.clientGone->clear();
        wake->timer = nullptr;
        if (!std::exchange(wake->woken, false)) break;  // the wait ran out, or the client left
        lb.room.reenterFirst(waiter);
    }
    lb.room.giveUp(waiter);
    co_return nullptr;
}

// Whole seconds until the first backend of the pool leaves its cooldown, at
// least 1; none when every backend is disabled and none will come back by itself.
std::optional<std::int64_t> secondsUntilOneReturns(const lbState& lb) {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& backend : lb.backends) {
        if (backend->Disabled) continue;
        auto until = backend->deadUntilTime().mono;
        earliest = earliest ? std::min(*earliest, until) : until;
    }
    if (!earliest) return std::nullopt;
    auto now = TimePoint::now().mono;
    // Compared first: a deadline long past may lie too far back to subtract.
    if (*earliest <= now) return 1;
    return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(*earliest - now).count());
}

// Receives the whole body, or answers why it could not; false then. Apart
// from forwardRequest, whose frame an answer that streams holds for hours.
boost::asio::awaitable<bool> receiveBody(http::ResponseWriter& w, http::Request& r) {
    auto received = co_await r.body.receiveAll();
    if (!received) co_await http::bodyFailureReply(w, r.body, "failed to read request body");
    co_return received.has_value();
}

// The queue before a pool whose backends are all at their cap: a backend
// once one has room, within the listener's wait; else null, the client
// answered. Apart from forwardRequest, for the same reason as receiveBody.
boost::asio::awaitable<Backend*> waitTurn(http::ResponseWriter& w, http::Request& r, const RoutedPool& to) {
    const auto queued = std::chrono::steady_clock::now();
    Backend* backend = nullptr;
    if (to.policy.queueWait > std::chrono::seconds::zero()) backend = co_await waitForRoom(to.lb, r, to.policy.queueWait);
    metrics::local().routes.at(to.route).queueWait.observe(std::chrono::steady_clock::now() - queued);
    if (backend) co_return backend;
    if (r.clientLeft()) {
        w.abort();
        co_return nullptr;
    }
    log::printf("[circuit] {}: all backends busy, returning 503", to.label);
    metrics::local().routes.at(to.route).busyRefusals.add();
    w.header().set("Retry-After", "1");
    co_await http::errorReply(w, 503, "all backends busy");
    co_return nullptr;
}

}  // namespace

boost::asio::awaitable<void> forwardRequest(http::ResponseWriter& w, http::Request& r, const RoutedPool& to,
                                            http::RoundTripper& transport) {
    const lbState& lb = to.lb;
    const std::string_view label = to.label;
    // Every attempt sends the same bytes, kept in the body's store. A body of
    // unknown length, or up to 1 MiB long, is received whole before the first
    // attempt; a longer one goes to the first backend as it arrives.
    bool sentAsItArrives = r.body.statedLength() > static_cast<std::int64_t>(http::BodyStore::memoryLimit);
    if (!sentAsItArrives && !r.body.received()) {
        if (!co_await receiveBody(w, r)) co_return;
    }

    // Every backend that could take the request is at its cap: it waits its
    // turn for a free slot, as long as the listener lets it.
    Backend* first = lb.pick();
    if (!first && lb.hasBusyBackend()) {
        first = co_await waitTurn(w, r, to);
        if (!first) co_return;
    }

    // The rule: go on to the next backend only while nothing has reached the
    // client: after a transport failure, or an answer whose status the
    // listener retries on while another backend is left to try. Every backend
    // is tried at most once; the first by weight (or fewest in flight), the
    // others in declaration order. Only attempts that went on are in `tried`.
    std::vector<const Backend*> tried;
    for (Backend* backend = first; backend != nullptr; backend = lb.pickExcluding(tried)) {
        const std::string& host = backend->URL.host;
        log::line({r.method, " ", r.path, " [", label, "] -> ", host});
        r.forwarding.backend = host;
        ++r.forwarding.attempts;

        // The attempt initialises `a` directly rather than being assigned in
        // a block around the in-flight count: the temporary an assignment
        // keeps would add to the frame that a streaming answer holds.
        std::optional<Backend::InFlight> inFlight(std::in_place, *backend, &lb.room);
        Attempt a = co_await attempt(*backend, w, r, to, transport);
        // Relayed here, once the attempt's frame is gone: an answer may stream for hours.
        if (a.outcome == Outcome::toRelay) {
            bool whole = co_await relayResponse(w, *a.held, r, host) == Relay::relayed;
            a.held.reset();
            a.outcome = !whole ? Outcome::cutShort : a.status >= 500 ? Outcome::answered5xx : Outcome::answered;
            if (!whole) a.status = 0;  // a cut answer is not counted
        }
        inFlight.reset();
        auto& counters = metrics::local().backends.at(backend->series);
        if (a.status != 0) counters.answers[metrics::answerClass(a.status)].add();
        switch (a.outcome) {
        case Outcome::answered:
        case Outcome::cutShort:
        case Outcome::toRelay:  // relayed above, never left so
            co_return;
        case Outcome::clientGone: w.abort(); co_return;
        case Outcome::bodyFailed: co_await http::bodyFailureReply(w, r.body, "failed to read request body"); co_return;
        case Outcome::outOfResources:
            // Another backend would fail the same way, and this one did nothing wrong.
            log::printf("[error] {} -> {}: {} \u2014 out of local resources, backend not marked", label, host,
                        a.error.message());
            co_await http::errorReply(w, 503, "out of local resources");
            co_return;
        case Outcome::badSwitch:
            // The backend answered, so it is not marked; another backend
            // would most likely answer the same.
            log::printf("[error] {} -> {}: {}", label, host, a.error.message());
            co_await http::errorReply(w, 502, "bad gateway");
            co_return;
        case Outcome::answered5xx:
            log::printf("[warn] {} -> {}: HTTP {} \u2014 marking dead", label, host, a.status);
            counters.answered5xx.add();
            backend->markDead(a.status);
            co_return;
        case Outcome::retryableStatus: {
            // Rested for what it asked, whether or not another backend is left.
            auto rest = restAfter(*backend, *a.held);
            tried.push_back(backend);
            if (lb.pickExcluding(tried) == nullptr) {
                // The last one left: its answer is the client's, as it came.
                backend->restFor(rest, a.status);
                co_await relayResponse(w, *a.held, r, host);
                co_return;
            }
            log::printf("[warn] {} -> {}: HTTP {} \u2014 retrying next backend", label, host, a.status);
            counters.retries[static_cast<std::size_t>(metrics::RetryReason::status)].add();
            backend->restFor(rest, a.status);
            continue;
        }
        case Outcome::failed:
            log::printf("[error] {} -> {}: {} \u2014 retrying next backend", label, host, a.error.message());
            counters.transportFailures.add();
            counters.retries[static_cast<std::size_t>(metrics::RetryReason::transport)].add();
            backend->markDead();
            tried.push_back(backend);
            continue;
        }
    }

    log::printf("[circuit] {}: all backends in cooldown, returning 503", label);
    if (auto seconds = secondsUntilOneReturns(lb)) w.header().set("Retry-After", std::to_string(*seconds));
    co_await http::errorReply(w, 503, "all backends unavailable");
}

}  // namespace junction::forward
