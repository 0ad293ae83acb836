#pragma once
// Serving one accepted client connection on its worker.
#include <memory>

#include "http/server.hpp"

namespace junction::http {

struct Worker;

// Takes ownership of the accepted descriptor `fd` and serves requests on it
// until the client leaves. Runs on `worker`'s thread.
void serveConnection(Worker& worker, int fd, bool ipv6, std::shared_ptr<const Handler> handler);

// Closes the worker's parked connections that have no request on its way;
// the others go on to the end of their current request. Runs on `worker`'s
// thread.
void closeIdleConnections(Worker& worker);

}  // namespace junction::http
