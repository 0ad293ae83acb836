/*
 * Keeps a mutex-guarded queue and copies its size into an atomic before each unlock, so that
 * empty() takes no lock. A queued waiter is removed by takeOut or slotFreed, whichever locks
 * first.
 */
#include "pool/waiting_room.hpp"

#include <algorithm>

namespace junction::pool {

std::shared_ptr<WaitingRoom::Waiter> WaitingRoom::enter(std::function<void()> wake) {
    auto waiter = std::make_shared<Waiter>(Waiter{std::move(wake)});
    std::lock_guard lock(mu_);
    queue_.push_back(waiter);
    waiting_.store(static_cast<int>(queue_.size()), std::memory_order_release);
    return waiter;
}

void WaitingRoom::reenterFirst(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mu_);
    queue_.push_front(waiter);
    waiting_.store(static_cast<int>(queue_.size()), std::memory_order_release);
}

void WaitingRoom::leave(const std::shared_ptr<Waiter>& waiter) { takeOut(waiter); }

void WaitingRoom::giveUp(const std::shared_ptr<Waiter>& waiter) {
    // Not found means slotFreed popped it earlier: with A woken and B queued, A giving up wakes B.
    if (!takeOut(waiter)) slotFreed();
}

bool WaitingRoom::takeOut(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mu_);
    // Compares pointers, so the caller must pass the handle enter returned.
    auto at = std::ranges::find(queue_, waiter);
    if (at == queue_.end()) return false;
    queue_.erase(at);
    waiting_.store(static_cast<int>(queue_.size()), std::memory_order_release);
    return true;
}

void WaitingRoom::slotFreed() {
    std::shared_ptr<Waiter> first;
    {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        first = std::move(queue_.front());
        queue_.pop_front();
        waiting_.store(static_cast<int>(queue_.size()), std::memory_order_release);
    }
    // Runs after the unlock, since a wake that called back into the room would deadlock on mu_.
    first->wake();
}

}  // namespace junction::pool
