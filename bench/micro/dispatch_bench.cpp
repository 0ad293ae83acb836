// Dispatch runs once per request: cookie routes, then body routes over a
// buffered JSON body, then the longest matching path prefix.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/request.hpp"
#include "routing/json_field.hpp"
#include "routing/listener_state.hpp"

namespace {

using namespace junction;

config::BackendList onePool() {
    return std::vector<config::BackendConfig>{{.URL = "http://127.0.0.1:9000", .Weight = 1}};
}

// A listener shaped like a busy deployment: several prefixes that share
// leading bytes, three cookie routes and two body routes.
std::shared_ptr<const routing::listenerState> busyTable() {
    config::ListenerConfig lc{.Listen = "127.0.0.1:8080", .Backends = *onePool()};
    for (const char* prefix : {"/v1", "/v1/chat", "/v1/embeddings", "/v2", "/v2/chat", "/internal/health"})
        lc.Routes.push_back({.Prefix = prefix, .Backends = onePool()});
    for (const char* tier : {"bronze", "silver", "gold"})
        lc.CookieRoutes.push_back({.Cookie = "tier", .Value = tier, .Backends = onePool()});
    lc.BodyRoutes.push_back({.Field = "routing.region", .Value = "eu", .Backends = onePool()});
    lc.BodyRoutes.push_back({.Field = "model", .Value = "large", .Backends = onePool()});
    auto table = routing::buildListenerState(lc, std::chrono::seconds(30), nullptr);
    if (!table) throw std::runtime_error(table.error().message());
    return *table;
}

void matchPrefix(benchmark::State& state) {
    auto table = busyTable();
    const std::string path = state.range(0) ? "/v1/chat/completions" : "/unrouted/path";
    for (auto _ : state) benchmark::DoNotOptimize(table->match(path));
}
BENCHMARK(matchPrefix)->ArgName("routed")->Arg(1)->Arg(0);

void matchCookie(benchmark::State& state) {
    auto table = busyTable();
    http::Request request;
    request.headers.add("Cookie", "session=9f2c61d0a4; theme=dark; tier=gold; consent=1");
    for (auto _ : state) benchmark::DoNotOptimize(table->matchCookie(request));
}
BENCHMARK(matchCookie);

// A JSON request body of about `size` bytes: the routed fields first, then
// a long message, as chat-style API requests look.
std::string jsonBody(std::size_t size) {
    std::string body = R"({"model":"large","routing":{"region":"eu"},"messages":[{"role":"user","content":")";
    body.append(size > body.size() ? size - body.size() : 0, 'x');
    body += R"("}]})";
    return body;
}

// The largest size lies beyond the body's memory: read back from its file.
void matchBody(benchmark::State& state) {
    auto table = busyTable();
    const std::string body = jsonBody(static_cast<std::size_t>(state.range(0)));
    http::RequestBody stored;
    stored.assign(body);
    for (auto _ : state) benchmark::DoNotOptimize(table->matchBody(stored));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(matchBody)->Arg(256)->Arg(16 << 10)->Arg(4 << 20);

void lookupJSONField(benchmark::State& state) {
    const std::string body = jsonBody(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::string> field{"routing", "region"};
    for (auto _ : state) benchmark::DoNotOptimize(routing::lookupJSONField(body, field));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(lookupJSONField)->Arg(256)->Arg(16 << 10);

}  // namespace
