#include "routing/cookie.hpp"

#include <algorithm>

namespace junction::routing {
namespace {

bool isTokenChar(char c) {
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
}

bool isValidName(std::string_view name) { return !name.empty() && std::ranges::all_of(name, isTokenChar); }

// Printable ASCII except the quote, the separator and the backslash; spaces
// and commas are let through, as browsers send them.
bool isValueByte(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// The value without its surrounding double quotes, or nothing when malformed.
std::optional<std::string_view> parseValue(std::string_view raw) {
    if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    if (!std::ranges::all_of(raw, isValueByte)) return std::nullopt;
    return raw;
}

}  // namespace

std::optional<std::string_view> findCookie(const http::HeaderMap& headers, std::string_view name) {
    for (const auto& field : headers) {
        if (!http::equalsIgnoreCase(field.name, "Cookie")) continue;
        std::string_view line = field.value;
        while (!line.empty()) {
            auto semicolon = line.find(';');
            auto pair = http::trimHeaderSpace(line.substr(0, semicolon));
            line = semicolon == std::string_view::npos ? std::string_view{} : line.substr(semicolon + 1);
            if (pair.empty()) continue;
            // A pair without "=" is a cookie with an empty value.
            auto equals = pair.find('=');
            auto pairName = pair.substr(0, equals);
            if (pairName != name || !isValidName(pairName)) continue;
            auto value = parseValue(equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1));
            if (value) return value;
        }
    }
    return std::nullopt;
}

}  // namespace junction::routing
