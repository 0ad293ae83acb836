#include "routing/snapshot.hpp"

namespace junction::routing {

// The calling thread's current copy. Retired when the thread ends; requests
// whose coroutines outlive the thread (destroyed with its event loop) still
// release their leases on it afterwards.
struct LocalSnapshot::Current {
    LocalSnapshot* local = nullptr;
    ~Current() {
        if (local) retire(local);
    }
};

namespace {

thread_local LocalSnapshot::Current current;

}  // namespace

void LocalSnapshot::install(std::shared_ptr<const Snapshot> snapshot) {
    LocalSnapshot* previous = std::exchange(current.local, new LocalSnapshot(std::move(snapshot)));
    if (previous) retire(previous);
}

SnapshotLease LocalSnapshot::lease() { return current.local ? SnapshotLease(current.local) : SnapshotLease(); }

void LocalSnapshot::retire(LocalSnapshot* local) {
    local->replaced_ = true;
    if (local->leases_ == 0) delete local;
}

void LocalSnapshot::release() {
    if (--leases_ == 0 && replaced_) delete this;
}

}  // namespace junction::routing
