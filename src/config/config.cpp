#include "config/config.hpp"

#include <limits>

namespace junction::config {
namespace {

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

Config makeDefaultConfig() {
    // The default pool points at a private-network host: a fresh install
    // forwards nowhere public until the operator edits config.json.
    Config cfg;
    cfg.CooldownSeconds = 30;
    ListenerConfig listener;
    listener.Listen = ":18001";
    listener.Backends = {
        BackendConfig{.URL = "http://10.0.0.2:18003", .Weight = 2},
        BackendConfig{.URL = "http://10.0.0.2:18004", .Weight = 1},
    };
    cfg.Listeners.push_back(std::move(listener));
    return cfg;
}

}  // namespace

bool ProxyConfig::enabled() const { return !isBlank(HTTPSProxy) || !isBlank(HTTPProxy); }

void Config::normalize() {
    if (Listeners.empty() && (!Listen.empty() || !Backends.empty())) {
        ListenerConfig listener;
        listener.Listen = Listen.empty() ? std::string(":18001") : Listen;
        listener.Backends = std::move(Backends);
        Listeners.push_back(std::move(listener));
    }
    Listen.clear();
    Backends.clear();
}

const Config& defaultConfig() {
    static const Config defaults = makeDefaultConfig();
    return defaults;
}

std::chrono::nanoseconds cooldownDuration(std::int64_t seconds) {
    // Saturate rather than wrap: a huge value must stay huge and keep its sign
    // (a negative cooldown means "never out of rotation").
    using Rep = std::chrono::nanoseconds::rep;
    constexpr Rep perSecond = 1'000'000'000;
    constexpr Rep limit = std::numeric_limits<Rep>::max() / perSecond;
    if (seconds > limit) return std::chrono::nanoseconds::max();
    if (seconds < -limit) return std::chrono::nanoseconds::min();
    return std::chrono::nanoseconds(seconds * perSecond);
}

}  // namespace junction::config
