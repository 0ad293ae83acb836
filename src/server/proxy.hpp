#pragma once
// The process-wide registry: the current outbound transport and cooldown,
// the listeners in configuration order and by address, and the reload lock.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "log/error.hpp"
#include "routing/listener.hpp"

namespace junction::http {
class RoundTripper;
}

namespace junction::server {

class Proxy {
public:
    // Applies config.json to the running listeners: every bound address gets
    // a freshly compiled table; addresses cannot be added or removed.
    Result<void> Reload();

    // Fixed after start-up; read without a lock.
    const std::vector<std::shared_ptr<routing::Listener>>& listeners() const { return listeners_; }

private:
    friend Result<std::unique_ptr<Proxy>> NewProxy(config::Config cfg);

    std::mutex mu_;  // serialises reloads; guards transport_ and cooldown_
    std::shared_ptr<http::RoundTripper> transport_;
    std::vector<std::shared_ptr<routing::Listener>> listeners_;
    std::unordered_map<std::string, routing::Listener*> addrIdx_;
    std::chrono::nanoseconds cooldown_{};
};

// Builds the transport and one listener per configured address, each with its
// first routing table. Errors: the transport's, "listener missing \"listen\"
// address", "duplicate listen address %s", the table compiler's, "no
// listeners configured".
Result<std::unique_ptr<Proxy>> NewProxy(config::Config cfg);

}  // namespace junction::server
