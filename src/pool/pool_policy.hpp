#pragma once
// How the pools of one listener pick a backend, which answers they try again
// elsewhere, and how long a request may wait: compiled once per table from
// the listener's configuration and shared by its default pool and routes.
#include <bitset>
#include <chrono>
#include <cstddef>

namespace junction::pool {

struct PoolPolicy {
    enum class Balance { rotation, leastRequests };

    // The statuses a retry may be made for: 100 to 599.
    static constexpr int lowestStatus = 100;
    static constexpr int highestStatus = 599;

    Balance balance = Balance::rotation;
    // Indexed by status; only 100 to 599 are ever set.
    std::bitset<highestStatus + 1> retryStatuses;
    // Zero means no bound. The whole range of configured seconds is kept, so
    // a timer armed from it must saturate instead of converting blindly.
    std::chrono::seconds responseTimeout{0};
    // Zero means no waiting: a request that finds every backend at its cap
    // is not queued.
    std::chrono::seconds queueWait{0};

    bool retriesOn(int status) const {
        return status >= lowestStatus && status <= highestStatus &&
               retryStatuses.test(static_cast<std::size_t>(status));
    }

    bool operator==(const PoolPolicy&) const = default;
};

}  // namespace junction::pool
