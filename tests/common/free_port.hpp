#pragma once

namespace junction::testing {

// A port on 127.0.0.1 that nothing listens on, and that stays out of every
// other test's hands until this process ends: for a listener the process
// under test binds later, or a backend that refuses connections.
int freePort();

}  // namespace junction::testing
