/*
 * Empties a request for reuse and checks a new one's target, Host and Expect in that order, where
 * the first fault found decides the refusal.
 */
#include "http/request.hpp"

#include "http/url.hpp"

namespace junction::http {
namespace {

std::optional<std::string_view> hostFault(const Request& request) {
    const HeaderField* host = nullptr;
    for (const auto& field : request.headers) {
        if (field.name != "Host") continue;
        // A second Host is refused even when its value equals the first.
        if (host) return ": too many Host headers";
        host = &field;
    }
    if (!host) {
        // Versions 10 and 20 may come without a Host header.
        if (request.version == 11) return ": missing required Host header";
        return std::nullopt;
    }
    if (!isValidHostHeader(host->value)) return ": malformed Host header";
    return std::nullopt;
}

}  // namespace

void Request::reset() {
    method.clear();
    target.clear();
    path.clear();
    rawPath.clear();
    rawQuery.clear();
    version = 11;
    headers.clear();
    host.clear();
    remoteAddr.clear();
    body.reset();
    forwarding.route.clear();
    forwarding.backend.clear();
    forwarding.attempts = 0;
    clientGone = nullptr;
}

std::optional<Refusal> refusalOf(Request& request) {
    // The parse comes before the comparison, so it runs for "*" as well, the one target whose
    // failure is let pass.
    if (!parseTarget(request) && request.target != "*") return Refusal{400, "Bad Request", {}};
    if (auto fault = hostFault(request)) return Refusal{400, "Bad Request", *fault};
    auto expect = request.headers.get("Expect");
    if (!expect.empty() && !equalsIgnoreCase(expect, "100-continue")) return Refusal{417, "Expectation Failed", {}};
    return std::nullopt;
}

}  // namespace junction::http
