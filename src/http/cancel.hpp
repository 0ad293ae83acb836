#pragma once
// ClientGone: fired once by the server connection when the client goes away
// while its request is still being handled. Outbound exchanges register a
// handler that aborts them. Used on the connection's own thread only.
#include <functional>
#include <utility>

namespace junction::http {

class ClientGone {
public:
    bool fired() const { return fired_; }
    void fire() {
        if (fired_) return;
        fired_ = true;
        if (handler_) std::exchange(handler_, nullptr)();
    }
    // At most one handler at a time; it runs at once when already fired.
    void onFire(std::function<void()> handler) {
        if (fired_) return handler();
        handler_ = std::move(handler);
    }
    void clear() { handler_ = nullptr; }

private:
    bool fired_ = false;
    std::function<void()> handler_;
};

}  // namespace junction::http
