#include "pool/lb_state.hpp"

#include <algorithm>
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

}  // namespace

Backend* lbState::pick() const {
    if (slotCount_ == 0) return nullptr;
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
        if (run.backend->isAvailable()) return run.backend;
    }
    return nullptr;
}

Backend* lbState::pickExcluding(const std::vector<const Backend*>& tried) const {
    for (const auto& backend : backends) {
        if (std::find(tried.begin(), tried.end(), backend.get()) != tried.end()) continue;
        if (backend->isAvailable()) return backend.get();
    }
    return nullptr;
}

std::int64_t lbState::weightOf(const Backend* b) const {
    auto run = std::find_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.backend == b; });
    return run == runs_.end() ? 0 : b->weight;
}

void lbState::addSlots(Backend* b) {
    runs_.push_back({b, slotCount_});
    std::uint64_t end;
    if (__builtin_add_overflow(slotCount_, static_cast<std::uint64_t>(b->weight), &end))
        end = std::numeric_limits<std::uint64_t>::max();
    slotCount_ = end;
}

Result<std::unique_ptr<lbState>> buildLB(const std::vector<config::BackendConfig>& bcs,
                                         std::chrono::nanoseconds cooldown) {
    if (bcs.empty()) return nullptr;
    auto lb = std::make_unique<lbState>();
    for (const auto& bc : bcs) {
        auto url = http::parseUrl(backendAddress(bc.URL));
        if (!url)
            return std::unexpected(Error::wrap(
                fmt::format("invalid backend url {}: ", quote(http::maskPassword(bc.URL))), url.error()));
        const auto& backend = lb->backends.emplace_back(std::make_unique<Backend>(
            std::move(*url), injectedHeaders(bc.Headers), bc.Weight > 0 ? bc.Weight : 1, bc.Disabled, cooldown));
        if (!bc.Disabled) lb->addSlots(backend.get());
    }
    return lb;
}

std::size_t lbSize(const lbState* lb) { return lb == nullptr ? 0 : lb->backends.size(); }

}  // namespace junction::pool
