#pragma once
// Routing tables built from small configurations, requests with fake bodies,
// and a way to run a coroutine to its end inside a test.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "http/fakes.hpp"
#include "http/request.hpp"
#include "routing/listener_state.hpp"

namespace junction::routing::fixtures {

inline config::BackendList backends(std::vector<std::string> urls) {
    std::vector<config::BackendConfig> list;
    for (auto& url : urls) list.push_back({.URL = std::move(url)});
    return list;
}

inline config::RouteConfig pathRouteConfig(std::string prefix, std::string backend = "http://127.0.0.1:9001") {
    return {std::move(prefix), backends({std::move(backend)})};
}

inline config::CookieRouteConfig cookieRouteConfig(std::string name, std::string value,
                                                   std::string backend = "http://127.0.0.1:9002") {
    return {std::move(name), std::move(value), backends({std::move(backend)})};
}

inline config::BodyRouteConfig bodyRouteConfig(std::string field, std::string value,
                                               std::string backend = "http://127.0.0.1:9003") {
    return {std::move(field), std::move(value), backends({std::move(backend)})};
}

// A table whose pools forward through `transport` (none: the table is only matched).
inline std::shared_ptr<const listenerState> compile(const config::ListenerConfig& lc,
                                                    std::shared_ptr<http::RoundTripper> transport = nullptr) {
    auto table = buildListenerState(lc, std::chrono::seconds(30), std::move(transport));
    if (!table) ADD_FAILURE() << "compile failed: " << table.error().message();
    return table ? *table : nullptr;
}

// A client body that arrives whole, or breaks off when `broken`.
using FakeBody = junction::fixtures::ClientBody;

struct RequestFields {
    std::string path = "/";
    std::string rawPath;
    std::vector<std::pair<std::string, std::string>> headers;
};

inline http::Request makeRequest(const RequestFields& fields, http::BodySource* body) {
    http::Request r;
    r.method = "POST";
    r.path = fields.path;
    r.rawPath = fields.rawPath;
    r.target = fields.rawPath.empty() ? fields.path : fields.rawPath;
    r.host = "proxy.test";
    r.remoteAddr = "127.0.0.1:40000";
    for (const auto& [name, value] : fields.headers) r.headers.add(name, value);
    r.body.attach(body, -1);
    return r;
}

// Runs `task` on a local io_context until it completes.
template <class T>
T runToEnd(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        result.emplace(std::move(value));
    });
    io.run();
    return std::move(*result);
}

inline void runToEnd(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

}  // namespace junction::routing::fixtures
