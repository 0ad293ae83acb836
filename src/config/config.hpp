#pragma once
// The configuration records that mirror config.json, the built-in defaults,
// normalisation of the older single-listener form, and load/write.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.hpp"

namespace junction::config {

struct BackendConfig {
    std::string URL;
    std::int64_t Weight = 0;
    bool Disabled = false;
    std::map<std::string, std::string> Headers;  // written in ascending byte order
    std::int64_t MaxInFlight = 0;                // 0: no cap

    bool operator==(const BackendConfig&) const = default;
};

// A route's backend list is written as null when absent and [] when empty.
using BackendList = std::optional<std::vector<BackendConfig>>;

struct RouteConfig {
    std::string Prefix;
    BackendList Backends;

    bool operator==(const RouteConfig&) const = default;
};

struct CookieRouteConfig {
    std::string Cookie;
    std::string Value;
    BackendList Backends;

    bool operator==(const CookieRouteConfig&) const = default;
};

struct BodyRouteConfig {
    std::string Field;
    std::string Value;
    BackendList Backends;

    bool operator==(const BodyRouteConfig&) const = default;
};

// The certificate a listener serves TLS with: PEM files, each path relative
// to the working directory or absolute. The certificate file starts with the
// listener's own certificate and may go on with the chain that signed it.
struct TlsConfig {
    std::string CertFile;
    std::string KeyFile;

    bool empty() const { return CertFile.empty() && KeyFile.empty(); }
    bool operator==(const TlsConfig&) const = default;
};

struct ListenerConfig {
    std::string Listen;
    std::vector<BackendConfig> Backends;
    std::vector<RouteConfig> Routes;
    std::vector<CookieRouteConfig> CookieRoutes;
    std::vector<BodyRouteConfig> BodyRoutes;
    // How every pool of the listener (default and routes) picks and retries.
    std::string Balance;                      // "" or "rotation", "least_requests"
    std::vector<std::int64_t> RetryStatuses;  // answers tried again on another backend
    std::int64_t ResponseTimeoutSeconds = 0;  // 0: no bound
    std::int64_t QueueSeconds = 0;            // 0: no waiting
    TlsConfig Tls;                            // empty: plain HTTP

    bool operator==(const ListenerConfig&) const = default;
};

struct ProxyConfig {
    std::string HTTPSProxy;
    std::string HTTPProxy;
    std::string NoProxy;

    // True when HTTPSProxy or HTTPProxy, trimmed, is not empty.
    bool enabled() const;

    bool operator==(const ProxyConfig&) const = default;
};

struct Config {
    std::int64_t CooldownSeconds = 0;
    ProxyConfig Proxy;
    std::vector<ListenerConfig> Listeners;
    std::string Listen;                   // older single-listener form
    std::vector<BackendConfig> Backends;  // older single-listener form

    // Folds the older single-listener form into Listeners and clears it.
    void normalize();

    bool operator==(const Config&) const = default;
};

// The built-in defaults (one listener on ":18001" with two private-network backends).
const Config& defaultConfig();

// The file every load and write uses, relative to the working directory.
inline constexpr std::string_view configFileName = "config.json";

// Reads config.json (creating it from the defaults when missing) and
// normalises it; warns when others may read or write the file. Errors:
// "write default config: ...", "read config: ...", "parse config: ...".
Result<Config> loadOrInitConfig();
// The same without creating a missing file, which is an error ("read config:
// open config.json: No such file or directory").
Result<Config> loadConfig();

// Reads config.json whole: the one read path of the load and of the admin
// API. Errors name the file ("open config.json: ...", "read config.json: ...").
Result<std::string> readConfigFile();

// Writes cfg to config.json in the written form (see writeConfigFile).
Result<void> writeConfig(Config cfg);

// Replaces config.json with bytes atomically: a temporary file beside it is
// written, flushed and renamed over it, and the folder is flushed. When
// config.json is a symbolic link, the file it leads to is replaced and the
// link stays. A new file gets mode 0600; an existing file's permission bits
// are kept, with a "[config]" warning when they let others in.
Result<void> writeConfigFile(std::string_view bytes);

// The reading rules: one JSON document into a fresh Config (not normalised).
// The error text is the decoder's description of the fault. A successful
// decode logs "[config] unknown key %q in %s ignored" for every member that
// names no field, with its place in the document (listeners[0].backends[1],
// or config for the top level).
Result<Config> decodeConfig(std::string_view json);

// The written form: the exact bytes of config.json for cfg.
std::string encodeConfig(const Config& cfg);

// cooldown_seconds as a duration, saturating at the largest positive or
// negative duration instead of overflowing.
std::chrono::nanoseconds cooldownDuration(std::int64_t seconds);

}  // namespace junction::config
