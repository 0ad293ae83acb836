#pragma once
// What requests are served with: every listener's routing table (with the
// transport it forwards through), published whole.
//
// Each worker thread keeps its own copy of the snapshot in force, handed to
// it (posted) when a new one is published, and requests lease that copy
// without atomics: the lease count is the thread's own. A replaced snapshot
// is freed by the last request that still holds a lease on it.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "routing/listener_state.hpp"

namespace junction::routing {

struct Snapshot {
    // One table per listening address, in the order the addresses were bound.
    std::vector<std::shared_ptr<const listenerState>> tables;
};

class SnapshotLease;

// The calling thread's copy of the snapshot in force.
class LocalSnapshot {
public:
    // Makes `snapshot` the calling thread's current one.
    static void install(std::shared_ptr<const Snapshot> snapshot);
    // A lease on the calling thread's current snapshot (a worker has one
    // before it serves anything; a lease taken without one holds nothing).
    static SnapshotLease lease();

    struct Current;

private:
    friend class SnapshotLease;
    static void retire(LocalSnapshot* local);
    explicit LocalSnapshot(std::shared_ptr<const Snapshot> snapshot) : snapshot_(std::move(snapshot)) {}
    void release();

    std::shared_ptr<const Snapshot> snapshot_;
    std::size_t leases_ = 0;
    bool replaced_ = false;
};

// Keeps one thread's copy of a snapshot alive; used and destroyed on that thread.
class SnapshotLease {
public:
    SnapshotLease() = default;
    SnapshotLease(SnapshotLease&& other) noexcept : local_(std::exchange(other.local_, nullptr)) {}
    SnapshotLease& operator=(SnapshotLease&&) = delete;
    SnapshotLease(const SnapshotLease&) = delete;
    ~SnapshotLease() {
        if (local_) local_->release();
    }

    const Snapshot& operator*() const { return *local_->snapshot_; }
    const Snapshot* operator->() const { return local_->snapshot_.get(); }

private:
    friend class LocalSnapshot;
    explicit SnapshotLease(LocalSnapshot* local) : local_(local) { ++local_->leases_; }
    LocalSnapshot* local_ = nullptr;
};

}  // namespace junction::routing
