#include "pool/lb_state.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "http/header_map.hpp"
#include "log/format.hpp"
#include "log/text.hpp"

namespace junction::pool {
namespace {

// A scheme-less address ("10.0.0.5:8080") is reached over plain HTTP. The
// test is on the four bytes only, so "HTTP://x" and "httpbin:80" are kept as written.
std::string backendAddress(std::string_view configured) {
    if (configured.starts_with("http")) return std::string(configured);
    return "http://" + std::string(configured);
}

http::HeaderMap injectedHeaders(const std::map<std::string, std::string>& configured) {
    http::HeaderMap headers;
    for (const auto& [key, value] : configured) {
        auto name = trimSpace(key);
        if (!name.empty()) headers.set(name, value);  // stored under the canonical name
    }
    return headers;
}

// The draws of leastRequests: splitmix64, one state per thread, so that a
// draw touches nothing another worker writes. 0: not seeded yet.
thread_local std::uint64_t drawState = 0;

std::uint64_t nextDraw() {
    if (drawState == 0) [[unlikely]]
        drawState = (static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     reinterpret_cast<std::uintptr_t>(&drawState)) |
                    1;
    std::uint64_t z = (drawState += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// Uniform in [0, bound) for bound > 0, by multiplying instead of dividing.
std::uint64_t drawBelow(std::uint64_t bound) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(nextDraw()) * bound) >> 64);
}

}  // namespace

void seedDrawsForTests(std::uint64_t seed) { drawState = seed; }

Backend* lbState::pick() const {
    // A pool of the other mode has no rotation, so rotation pools pay nothing for it.
    if (slotCount_ == 0) [[unlikely]]
        return balance == Balance::leastRequests ? pickLeastRequests() : nullptr;
    std::uint64_t slot = counter_.fetch_add(1, std::memory_order_relaxed) % slotCount_;
    // Scanning the slots from `slot` onwards meets each backend's run once, so
    // checking runs in turn from the one holding `slot` is the same scan.
    auto holding = std::upper_bound(runs_.begin(), runs_.end(), slot,
                                    [](std::uint64_t s, const Run& run) { return s < run.start; }) -
                   1;
    auto first = static_cast<std::size_t>(holding - runs_.begin());
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const Run& run = runs_[(first + i) % runs_.size()];
        if (run.start >= slotCount_) continue;  // beyond a saturated rotation
        if (run.backend->canTakeAttempt()) return run.backend;
    }
    return nullptr;
}

Backend* lbState::pickLeastRequests() const {
    Backend* first = drawByWeight(nullptr);
    if (first == nullptr) return nullptr;
    Backend* second = drawByWeight(first);
    if (second == nullptr) return first;
    // second->inFlight() / second->weight < first->inFlight() / first->weight,
    // multiplied out in 128 bits.
    using Wide = __int128;
    return Wide(second->inFlight()) * first->weight < Wide(first->inFlight()) * second->weight ? second : first;
}

// A backend other than `other` that can take an attempt, drawn in proportion
// to its weight, in one pass: each candidate replaces the one held so far
// with the chance of its weight in the total so far. Null when none can.
Backend* lbState::drawByWeight(const Backend* other) const {
    Backend* drawn = nullptr;
    std::uint64_t total = 0;
    for (const Run& run : runs_) {
        if (run.backend == other || !run.backend->canTakeAttempt()) continue;
        auto weight = static_cast<std::uint64_t>(run.backend->weight);
        // Saturates as the rotation does, only for weights summing past 1.8e19.
        if (__builtin_add_overflow(total, weight, &total)) total = std::numeric_limits<std::uint64_t>::max();
        if (drawBelow(total) < weight) drawn = run.backend;
    }
    return drawn;
}

Backend* lbState::pickExcluding(const std::vector<const Backend*>& tried) const {
    for (const auto& backend : backends) {
        if (std::find(tried.begin(), tried.end(), backend.get()) != tried.end()) continue;
        if (backend->canTakeAttempt()) return backend.get();
    }
    return nullptr;
}

bool lbState::hasBusyBackend() const {
    return std::any_of(backends.begin(), backends.end(),
                       [](const auto& b) { return !b->hasRoom() && b->isAvailable(); });
}

std::int64_t lbState::weightOf(const Backend* b) const {
    auto run = std::find_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.backend == b; });
    return run == runs_.end() ? 0 : b->weight;
}

void lbState::add(std::unique_ptr<Backend> backend) {
    Backend* b = backends.emplace_back(std::move(backend)).get();
    if (b->Disabled) return;
    runs_.push_back({b, slotCount_});
    if (balance != Balance::rotation) return;
    std::uint64_t end;
    if (__builtin_add_overflow(slotCount_, static_cast<std::uint64_t>(b->weight), &end))
        end = std::numeric_limits<std::uint64_t>::max();
    slotCount_ = end;
}

Result<std::unique_ptr<lbState>> buildLB(const std::vector<config::BackendConfig>& bcs,
                                         std::chrono::nanoseconds cooldown, Balance balance) {
    if (bcs.empty()) return nullptr;
    auto lb = std::make_unique<lbState>(balance);
    for (const auto& bc : bcs) {
        auto url = http::parseUrl(backendAddress(bc.URL));
        if (!url)
            return std::unexpected(
                Error::wrap(fmt::format("invalid backend url {}: ", quote(http::maskPassword(bc.URL))), url.error()));
        lb->add(std::make_unique<Backend>(std::move(*url), injectedHeaders(bc.Headers), bc.Weight > 0 ? bc.Weight : 1,
                                          bc.Disabled, cooldown, bc.MaxInFlight,
                                          /*countInFlight=*/balance == Balance::leastRequests));
    }
    return lb;
}

std::size_t lbSize(const lbState* lb) { return lb == nullptr ? 0 : lb->backends.size(); }

}  // namespace junction::pool
