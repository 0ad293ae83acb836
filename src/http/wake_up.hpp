#pragma once
// Wakes a coroutine waiting on its worker's loop: a timer that never
// expires, whose cancelled wait is the signal. One waiter at a time; a
// notify() while nobody waits is lost, so a waiter looks at its condition
// before every wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace junction::http {

class WakeUp {
public:
    explicit WakeUp(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    void notify() { timer_.cancel(); }
    boost::asio::awaitable<void> wait() {
        timer_.expires_at(boost::asio::steady_timer::time_point::max());
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace junction::http
