#include "server/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace junction::server {
namespace {

sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
    return set;
}

}  // namespace

Signals::Signals() {
    sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A log reader that goes away (a closed pipe) costs the lines written
    // after it, not the process.
    ::signal(SIGPIPE, SIG_IGN);
}

int Signals::wait() {
    sigset_t set = handledSignals();
    for (;;) {
        int signal = sigwaitinfo(&set, nullptr);
        if (signal > 0) return signal;
    }
}

int Signals::waitFor(std::chrono::milliseconds limit) {
    sigset_t set = handledSignals();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    timespec timeout{.tv_sec = seconds.count(),
                     .tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - seconds).count()};
    int signal = sigtimedwait(&set, nullptr, &timeout);
    return signal > 0 ? signal : 0;  // EAGAIN when none came; EINTR counts as none
}

std::string_view signalName(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
    }
}

}  // namespace junction::server
