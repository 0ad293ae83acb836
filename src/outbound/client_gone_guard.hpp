#pragma once
// Aborts an outbound operation when the client of the request goes away, for
// as long as the guard lives. The abort closes the stream or cancels the
// lookup, so the pending co_await finishes at once with an error.
#include <functional>

#include "http/cancel.hpp"
#include "log/error.hpp"

namespace junction::outbound {

class ClientGoneGuard {
public:
    ClientGoneGuard(http::ClientGone* clientGone, std::function<void()> abort) : clientGone_(clientGone) {
        if (clientGone_) clientGone_->onFire(std::move(abort));
    }
    ~ClientGoneGuard() { reset(); }
    ClientGoneGuard(const ClientGoneGuard&) = delete;
    ClientGoneGuard& operator=(const ClientGoneGuard&) = delete;

    // Unregisters the abort early, before another guard takes over.
    void reset() {
        if (clientGone_) std::exchange(clientGone_, nullptr)->clear();
    }

private:
    http::ClientGone* clientGone_;
};

inline bool clientLeft(const http::ClientGone* clientGone) { return clientGone && clientGone->fired(); }

// What an exchange reports once its client went away.
inline Error canceledError() { return Error("context canceled"); }

}  // namespace junction::outbound
