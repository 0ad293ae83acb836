#pragma once

namespace junction::testing {

// A port on 127.0.0.1 that nothing listens on, and that stays out of every
// other test's hands until this process ends: for a listener the process
// under test binds later, or a backend that refuses connections.
int freePort();

// A TCP socket bound to 127.0.0.1:port (0: a port of the system's choice),
// with SO_REUSEADDR, not yet listening; -1 when the port is taken.
int bindLoopback(int port);

}  // namespace junction::testing
