#include "http/memory_return.hpp"

#include <chrono>

#include <malloc.h>

#include "http/client_connection.hpp"
#include "http/http2_server.hpp"
#include "http/read_buffers.hpp"
#include "http/worker.hpp"
#include "metrics/counters.hpp"

namespace junction::http {

MemoryReturn::MemoryReturn(Worker& worker) : worker_(worker), timer_(worker.context) {}

void MemoryReturn::watch() {
    watching_ = true;
    idleAtLastTick_ = false;  // a request has just begun
    begunAtLastTick_ = begun_;
    waitForTick();
}

void MemoryReturn::waitForTick() {
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) tick();
    });
}

// Idle at two ticks in a row with no request begun between them: quiet for
// the whole second. Tunnels count as requests in flight.
void MemoryReturn::tick() {
    bool idle = metrics::local().requestsInFlight.read() == 0;
    if (idle && idleAtLastTick_ && begun_ == begunAtLastTick_) {
        watching_ = false;
        worker_.requestStates.clear();
        releaseIdleSessions(worker_);
        ReadBuffers::of(worker_.context).releaseSpares();
        releaseSpareStreamFields();
        for (const auto& release : releases_) release();
        // This goes through every heap of the process, busy workers' too,
        // holding each heap's lock only while it trims that heap.
        ::malloc_trim(0);
        return;
    }
    idleAtLastTick_ = idle;
    begunAtLastTick_ = begun_;
    waitForTick();
}

}  // namespace junction::http
