// Header names are canonicalised as every request and answer is read, and
// looked up by name as the hop-by-hop and forwarding rules are applied.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "http/header_map.hpp"

namespace {

using junction::http::HeaderMap;

// The head of a typical API request as a client sends it: mixed case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kRequestHead{{
    {"host", "api.internal:8080"},
    {"user-agent", "client/2.1"},
    {"accept", "application/json"},
    {"content-type", "application/json"},
    {"content-length", "512"},
    {"authorization", "Bearer 0123456789abcdef"},
    {"X-Request-ID", "7f3c2a90-5d1e-4b8a-9c61-2f0e8d4b7a15"},
    {"Connection", "keep-alive"},
}};

void canonicalHeaderKey(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& [name, value] : kRequestHead)
            benchmark::DoNotOptimize(junction::http::canonicalHeaderKey(name));
    state.SetItemsProcessed(state.iterations() * kRequestHead.size());
}
BENCHMARK(canonicalHeaderKey);

// Reading a head into a map, then what forwarding asks of it.
void buildAndRewriteRequestHead(benchmark::State& state) {
    for (auto _ : state) {
        HeaderMap headers;
        for (const auto& [name, value] : kRequestHead) headers.add(name, value);
        benchmark::DoNotOptimize(headers.has("Te"));
        benchmark::DoNotOptimize(junction::http::hasToken(headers.get("Connection"), "upgrade"));
        headers.remove("Connection");
        headers.set("Authorization", "Bearer injected-by-the-proxy");
        headers.set("X-Forwarded-For", "127.0.0.1");
        benchmark::DoNotOptimize(headers.get("X-Forwarded-For"));
    }
}
BENCHMARK(buildAndRewriteRequestHead);

}  // namespace
