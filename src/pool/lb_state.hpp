#pragma once
// A pool: the backends of one route, chosen by weighted rotation for a
// request's first attempt and in declaration order for failover.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "pool/backend.hpp"

namespace junction::pool {

class lbState {
public:
    // Every configured backend in declaration order, disabled ones included.
    std::vector<std::unique_ptr<Backend>> backends;

    // The backend for a request's first attempt, or null when none is available.
    Backend* pick() const;
    // The first backend in declaration order not in `tried` and available.
    Backend* pickExcluding(const std::vector<const Backend*>& tried) const;
    // Rotation slots held by b: its effective weight, 0 when disabled.
    std::int64_t weightOf(const Backend* b) const;

    // Appends an enabled backend's run of slots, one per unit of its weight
    // (called while building).
    void addSlots(Backend* b);

private:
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
    std::uint64_t slotCount_ = 0;
    mutable std::atomic<std::uint64_t> counter_{0};
};

// Builds a pool; an empty list gives no pool (null) and no error.
// Error: "invalid backend url %q: %w".
Result<std::unique_ptr<lbState>> buildLB(const std::vector<config::BackendConfig>& bcs,
                                         std::chrono::nanoseconds cooldown);

// Number of backends of a pool (disabled included), 0 for none.
std::size_t lbSize(const lbState* lb);

}  // namespace junction::pool
