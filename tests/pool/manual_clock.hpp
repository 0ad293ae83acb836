#pragma once
// A clock that moves only when a test says so, for cooldown tests that must
// not depend on how fast the machine runs them.
#include <chrono>

#include "pool/backend.hpp"

namespace junction::fixtures {

// Stands in for the system's clocks while it lives, starting from their
// reading at its creation. One at a time.
class ManualClock {
public:
    ManualClock() {
        start_ = pool::TimePoint::now();
        elapsed_ = {};
        pool::setClockForTests(&read);
    }
    ~ManualClock() { pool::setClockForTests(nullptr); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void advance(std::chrono::nanoseconds d) { elapsed_ += d; }

private:
    static pool::TimePoint read() { return {start_.wall + elapsed_, start_.mono + elapsed_}; }

    static inline pool::TimePoint start_;
    static inline std::chrono::nanoseconds elapsed_{};
};

}  // namespace junction::fixtures
