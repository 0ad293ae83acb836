#pragma once
// Giving the memory of a burst back to the system once a worker falls quiet.
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace junction::http {

struct Worker;

// malloc keeps the memory that requests free for its next allocations,
// scattered through its heaps, where it stays resident long after a burst
// has passed. A worker that has had no request in flight for a whole second
// drops what it keeps for reuse (its request states, and what other parts
// added) and has malloc give its free pages back, once; the next request on
// the worker starts watching again. Nothing of this runs per request but a
// count and a test.
class MemoryReturn {
public:
    explicit MemoryReturn(Worker& worker);

    // Adds what another part keeps for reuse on the worker to what goes when
    // it falls quiet; `release` runs on the worker's thread. Before the
    // worker runs.
    void alsoRelease(std::function<void()> release) { releases_.push_back(std::move(release)); }

    // Called as each request begins, on the worker's thread: a count, and a
    // timer started once per spell of work.
    void requestBegins() {
        ++begun_;
        if (!watching_) watch();
    }

private:
    void watch();
    void waitForTick();
    void tick();

    Worker& worker_;
    std::vector<std::function<void()>> releases_;
    boost::asio::steady_timer timer_;
    bool watching_ = false;
    std::uint64_t begun_ = 0;  // requests begun on the worker
    std::uint64_t begunAtLastTick_ = 0;
    bool idleAtLastTick_ = false;  // no request was in flight at the last tick
};

}  // namespace junction::http
