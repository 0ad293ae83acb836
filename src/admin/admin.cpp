/*
 * Builds the list of "/ruv" path patterns and handlers that a listener's router mounts. The
 * handlers for the page, the reports and the configuration first make a whole body, then hand it
 * to one reply helper that states its length. An upload goes through the password check, the
 * receipt of its body and a one-thread pool, where Proxy::Reload is given the JSON and a function
 * that writes the file. The routes share ownership of the configuration handler but hold the Proxy
 * and the sampler by reference, so both must outlive them.
 */
#include "admin/admin.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/page.hpp"
#include "admin/stats.hpp"
#include "config/config.hpp"
#include "http/response_writer.hpp"
#include "log/logger.hpp"
#include "metrics/exposition.hpp"
#include "server/proxy.hpp"

namespace junction::admin {
namespace {

using boost::asio::awaitable;

// Takes views, so the body must live until the reply is done. Callers co_await it in the
// expression that makes the string, which keeps a temporary such as statusReport's alive across
// suspensions.
awaitable<void> reply(http::ResponseWriter& w, std::string_view contentType, std::string_view body) {
    w.header().set("Content-Type", contentType);
    w.header().set("Content-Length", std::to_string(body.size()));
    co_await w.writeHeader(200);
    co_await w.write(body);
}

// Without it every read and upload of the configuration is refused; the
// refusal says so, as a wrong password is not the problem then.
constexpr std::string_view passwordNotSet = "admin password not set (JUNCTION_ADMIN_PASSWORD)";

// Compares digests so that the time taken says nothing about the password.
bool passwordMatches(std::string_view expected, std::string_view given) {
    // Two empty strings have equal digests, so without this line an unset password would match a
    // missing one.
    if (expected.empty()) return false;
    unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

class ConfigHandler {
public:
    ConfigHandler(server::Proxy& proxy, std::string password) : proxy_(proxy), password_(std::move(password)) {}

    // The password is checked in get and post, so another method is answered 405 whatever password
    // it brings.
    awaitable<void> serve(http::ResponseWriter& w, http::Request& r) {
        if (r.method == "GET") co_return co_await get(w, r);
        if (r.method == "POST") co_return co_await post(w, r);
        co_await http::errorReply(w, 405, "method not allowed");
    }

private:
    // Why the request may not read or replace the configuration, if it may not.
    std::optional<std::string_view> passwordRefusal(const http::Request& r) const {
        if (password_.empty()) return passwordNotSet;
        if (!passwordMatches(password_, r.headers.get("X-Admin-Password"))) return "invalid password";
        return std::nullopt;
    }

    // The file holds credentials, so reading it needs the password as well.
    awaitable<void> get(http::ResponseWriter& w, http::Request& r) {
        if (auto refusal = passwordRefusal(r)) co_return co_await http::errorReply(w, 401, *refusal);
        auto bytes = config::readConfigFile();
        if (!bytes) co_return co_await http::errorReply(w, 500, bytes.error().message());
        co_await reply(w, "application/json", *bytes);
    }

    awaitable<void> post(http::ResponseWriter& w, http::Request& r) {
        // Checked before receiveAll, so that a refused upload is not first collected here.
        if (auto refusal = passwordRefusal(r)) co_return co_await http::errorReply(w, 401, *refusal);
        if (auto read = co_await r.body.receiveAll(); !read)
            co_return co_await http::bodyFailureReply(w, r.body, "read body: " + read.error().message());
        auto body = r.body.whole();
        if (!body) co_return co_await http::errorReply(w, 500, body.error().message());
        auto reloaded = co_await reload(*body);
        if (!reloaded) co_return co_await http::errorReply(w, reloaded.error().status, reloaded.error().message);
        co_await reply(w, "application/json", R"({"ok":true})");
    }

    // Checking, compiling, writing the file (with its sync) and publishing run
    // on a thread of their own, so that no worker stalls during a save.
    awaitable<std::expected<void, server::ReloadRefusal>> reload(std::string_view json) {
        // The lambda refers to json and this, which holds only because the caller stays suspended
        // until the pool thread is done. With use_awaitable the caller then resumes on its own
        // executor, not on fileWork_.
        co_return co_await boost::asio::co_spawn(
            fileWork_,
            [&]() -> awaitable<std::expected<void, server::ReloadRefusal>> {
                // What is written is the parsed configuration encoded again, not the uploaded
                // bytes.
                co_return proxy_.Reload(
                    json, [](const config::Config& cfg) { return config::writeConfigFile(config::encodeConfig(cfg)); });
            },
            boost::asio::use_awaitable);
    }

    server::Proxy& proxy_;
    const std::string password_;
    // One thread, so that uploads arriving together are applied one after the other.
    boost::asio::thread_pool fileWork_{1};
};

}  // namespace

Routes adminHandlers(server::Proxy& proxy, const StatsSampler& sampler, std::string password) {
    if (password.empty()) log::printf("[admin] {}: /ruv/config refuses every read and upload", passwordNotSet);
    // Lives as long as a copy of the "/ruv/config" handler does, and the file thread with it.
    auto config = std::make_shared<ConfigHandler>(proxy, std::move(password));
    Routes routes;
    routes.emplace_back("/ruv", [](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
        co_await reply(w, "text/html; charset=utf-8", adminPage());
    });
    routes.emplace_back("/ruv/config",
                        [config](http::ResponseWriter& w, http::Request& r) { return config->serve(w, r); });
    routes.emplace_back("/ruv/status", [&proxy](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
        co_await reply(w, "application/json", statusReport(proxy));
    });
    routes.emplace_back("/ruv/metrics", [&proxy](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
        co_await reply(w, metrics::expositionContentType, metricsReport(proxy));
    });
    // Takes a fresh reading for each request, so that the figures reach up to now and not just to
    // the last sample.
    routes.emplace_back("/ruv/stats", [&proxy, &sampler](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
        co_await reply(w, "application/json", statsReport(proxy, sampler.ring(), readCounters(), sampler.interval()));
    });
    // Nothing else under the admin prefix is proxied.
    routes.emplace_back("/ruv/", [](http::ResponseWriter& w, http::Request&) {
        return http::errorReply(w, 404, "404 page not found");
    });
    return routes;
}

}  // namespace junction::admin
