#pragma once
// Serving one accepted client connection on its worker.
#include <cstddef>
#include <memory>

#include "http/server.hpp"

namespace junction::http {

struct Worker;

// Takes ownership of the accepted descriptor `fd` and serves requests on it
// until the client leaves. Runs on `worker`'s thread.
void serveConnection(Worker& worker, int fd, bool ipv6, std::shared_ptr<const Handler> handler);

// Lets the sessions go that wait to serve the worker's next connections,
// on a worker that has fallen quiet. Runs on `worker`'s thread.
void releaseIdleSessions(Worker& worker);

// Closes the worker's connections that have no request under way (parked,
// or still receiving a head); the others go on to the end of their current
// request. Runs on `worker`'s thread. Defined with the parking of idle
// connections (http/parking.cpp).
void closeIdleConnections(Worker& worker);
// The same for at most `count` of them, those idle for the longest first;
// returns how many it closed.
std::size_t closeLongestIdle(Worker& worker, std::size_t count);

}  // namespace junction::http
