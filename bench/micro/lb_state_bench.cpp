// Choosing a backend: once per request, with a mutex-guarded availability
// check per candidate (lock-free until a backend was first cooled down).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "pool/lb_state.hpp"

namespace {

using junction::config::BackendConfig;
using junction::pool::Balance;
using junction::pool::buildLB;

// A pool of `count` backends on 127.0.0.1 with weights 2, 1, 1, ...
std::unique_ptr<junction::pool::lbState> poolOf(int count, Balance balance = Balance::rotation) {
    std::vector<BackendConfig> configs;
    for (int i = 0; i < count; ++i)
        configs.push_back({.URL = fmt::format("http://127.0.0.1:{}", 9000 + i), .Weight = i == 0 ? 2 : 1});
    auto pool = buildLB(configs, std::chrono::seconds(30), balance);
    if (!pool) throw std::runtime_error(pool.error().message());
    return std::move(*pool);
}

void pick(benchmark::State& state) {
    auto pool = poolOf(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(pool->pick());
}
BENCHMARK(pick)->Arg(2)->Arg(16);

// Two weighted draws over the pool and a comparison of attempts in flight.
void pickLeastRequests(benchmark::State& state) {
    auto pool = poolOf(static_cast<int>(state.range(0)), Balance::leastRequests);
    for (auto _ : state) benchmark::DoNotOptimize(pool->pick());
}
BENCHMARK(pickLeastRequests)->Arg(2)->Arg(16);

// A request's failover after its first backend could not be reached.
void pickExcludingAfterOneFailure(benchmark::State& state) {
    auto pool = poolOf(static_cast<int>(state.range(0)));
    const std::vector<const junction::pool::Backend*> tried{pool->backends.front().get()};
    for (auto _ : state) benchmark::DoNotOptimize(pool->pickExcluding(tried));
}
BENCHMARK(pickExcludingAfterOneFailure)->Arg(2)->Arg(16);

}  // namespace
