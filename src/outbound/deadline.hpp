#pragma once
// Bounds on the waits of an outbound connection: a step of a dial, and the
// wait for a backend's answer. A bound that passes closes what is waited on,
// so that the pending co_await fails at once; the caller tells why.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "log/error.hpp"
#include "outbound/stream.hpp"

namespace junction::outbound {

// `limit` from now, or the end of time for a limit beyond what the clock
// counts: configured limits may be any number of seconds.
inline asio::steady_timer::time_point deadlineAfter(std::chrono::seconds limit) {
    using Clock = asio::steady_timer::clock_type;
    const auto now = Clock::now();
    if (limit >= std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + limit;
}

// Bounds one step: when `limit` passes first, `abort` closes what the step
// waits on; expired() tells why it failed.
class StepDeadline {
public:
    StepDeadline(const asio::any_io_executor& executor, std::chrono::seconds limit, std::function<void()> abort)
        : timer_(executor, deadlineAfter(limit)), state_(std::make_shared<State>()) {
        timer_.async_wait([state = state_, abort = std::move(abort)](error_code ec) {
            if (ec || !state->stepRunning) return;
            state->expired = true;
            abort();
        });
    }
    ~StepDeadline() { stop(); }
    StepDeadline(const StepDeadline&) = delete;
    StepDeadline& operator=(const StepDeadline&) = delete;

    // The step is over: a wait already completed must not touch it.
    void stop() {
        state_->stepRunning = false;
        timer_.cancel();
    }

    bool expired() const { return state_->expired; }
    // The step's error, or the time-out that caused it.
    Error explain(Error error, std::string_view step, std::chrono::seconds limit) const {
        if (!expired()) return error;
        return Error(fmt::format("{}: timed out after {}s", step, limit.count()),
                     std::make_error_code(std::errc::timed_out));
    }

private:
    struct State {
        bool stepRunning = true;
        bool expired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// Bounds the wait for a backend's answer, from the moment the request has
// left whole (body included) to the first head of the answer, an
// informational one included: the backend has answered then, and what
// follows (a long stream) is not bounded. Without a limit it holds no timer.
class AnswerDeadline {
public:
    explicit AnswerDeadline(std::chrono::seconds limit) : limit_(limit) {}

    // The request has left whole: the wait starts, unless the answer came first.
    template <class Abort>
    void requestSent(Stream& stream, Abort abort) {
        if (limit_ <= std::chrono::seconds::zero() || answered_) return;
        deadline_.emplace(stream.socket().get_executor(), limit_, std::move(abort));
    }

    // The first head arrived: nothing is bounded from now on.
    void answered() {
        answered_ = true;
        if (deadline_) deadline_->stop();
    }

    bool expired() const { return deadline_ && deadline_->expired(); }
    Error error() const {
        return Error(fmt::format("timed out after {}s waiting for the answer", limit_.count()),
                     std::make_error_code(std::errc::timed_out));
    }

private:
    std::chrono::seconds limit_;
    bool answered_ = false;
    std::optional<StepDeadline> deadline_;
};

}  // namespace junction::outbound
