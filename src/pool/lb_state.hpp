#pragma once
// A pool: the backends of one route, chosen by weighted rotation or by
// fewest attempts in flight for a request's first attempt and in declaration
// order for failover.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "pool/backend.hpp"
#include "pool/pool_policy.hpp"
#include "pool/waiting_room.hpp"

namespace junction::pool {

// How a pool chooses the backend of a request's first attempt.
using Balance = PoolPolicy::Balance;

class lbState {
public:
    explicit lbState(Balance mode = Balance::rotation) : balance(mode) {}

    // Every configured backend in declaration order, disabled ones included.
    std::vector<std::unique_ptr<Backend>> backends;
    const Balance balance;
    // Requests waiting for a backend at its cap to have room again.
    mutable WaitingRoom room;

    // The backend for a request's first attempt, or null when none is
    // available with room for it (Backend::hasRoom).
    //
    // rotation: the next slot of the rotation whose backend can take it.
    // leastRequests: two different backends that can take it, drawn at
    // random in proportion to their weights; the one with fewer attempts in
    // flight per unit of weight wins, the first drawn on a tie. A pool with
    // one such backend gives it.
    Backend* pick() const;
    // The first backend in declaration order not in `tried`, available and
    // with room.
    Backend* pickExcluding(const std::vector<const Backend*>& tried) const;
    // Whether a backend neither disabled nor cooling down is at its limit of
    // attempts in flight: when pick gives none, a request may wait for one
    // of those instead of being refused.
    bool hasBusyBackend() const;
    // b's share of the pool, the rotation slots it holds in a rotation: its
    // effective weight, 0 when disabled.
    std::int64_t weightOf(const Backend* b) const;

    // Appends a backend and, when it is enabled, its run: in a rotation one
    // slot per unit of its weight (called while building).
    void add(std::unique_ptr<Backend> b);

private:
    Backend* pickLeastRequests() const;
    Backend* drawByWeight(const Backend* other) const;

    // The rotation as runs: one entry per enabled backend with the running
    // total of slots before it, so memory and a pick's scan grow with the
    // number of backends, not with their weights.
    //
    // The total saturates at UINT64_MAX slots: a run that would begin beyond it
    // holds no slot (its backend is reached by failover only) and one that
    // crosses it is cut short. Only weights summing past 1.8e19 get there, and
    // the counter could not walk such a rotation in any real lifetime anyway.
    struct Run {
        Backend* backend;
        std::uint64_t start;  // first slot of this run
    };
    std::vector<Run> runs_;
    std::uint64_t slotCount_ = 0;  // 0 without a rotation (leastRequests)
    mutable std::atomic<std::uint64_t> counter_{0};
};

// Builds a pool; an empty list gives no pool (null) and no error.
// Error: "invalid backend url %q: %w".
Result<std::unique_ptr<lbState>> buildLB(const std::vector<config::BackendConfig>& bcs,
                                         std::chrono::nanoseconds cooldown, Balance balance = Balance::rotation);

// Makes the calling thread's draws for leastRequests follow from `seed`
// (not 0), for tests that check a sequence of picks.
void seedDrawsForTests(std::uint64_t seed);

// Number of backends of a pool (disabled included), 0 for none.
std::size_t lbSize(const lbState* lb);

}  // namespace junction::pool
