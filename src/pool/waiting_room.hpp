#pragma once
// Requests waiting for a backend of their pool to have room under its cap
// (max_in_flight), in arrival order, over all workers. The room holds no
// I/O of its own: a waiter says how it is woken (a post to its worker), and
// the end of an attempt on one of the pool's backends wakes the first.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace junction::pool {

class WaitingRoom {
public:
    struct Waiter {
        std::function<void()> wake;  // called once, from the thread that freed a slot
    };

    // Queues a waiter at the back.
    std::shared_ptr<Waiter> enter(std::function<void()> wake);
    // Takes out a waiter that got a backend; nothing when a freed slot had
    // woken it already.
    void leave(const std::shared_ptr<Waiter>& waiter);
    // Takes out a waiter that stops waiting without a backend (its wait ran
    // out, or its client left). When a freed slot had woken it already, the
    // wake goes on to the next waiter, so that the slot is not left unclaimed.
    void giveUp(const std::shared_ptr<Waiter>& waiter);
    // A slot came free: the first waiter, if any, leaves the room and is woken.
    void slotFreed();
    // A woken waiter that found no room after all goes back to the front,
    // ahead of those that came after it.
    void reenterFirst(const std::shared_ptr<Waiter>& waiter);

    bool empty() const { return waiting_.load(std::memory_order_acquire) == 0; }

private:
    // Whether `waiter` was still queued.
    bool takeOut(const std::shared_ptr<Waiter>& waiter);

    mutable std::mutex mu_;  // guards queue_
    std::deque<std::shared_ptr<Waiter>> queue_;
    std::atomic<int> waiting_{0};  // queue_.size(), read without the lock
};

}  // namespace junction::pool
