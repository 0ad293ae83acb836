#include "http/header_map.hpp"

#include <algorithm>

namespace junction::http {
namespace {

bool isTokenChar(unsigned char c) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(static_cast<char>(c)) != std::string_view::npos;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
    if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
        return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        upper = c == '-';
    }
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool hasToken(std::string_view headerValue, std::string_view token) {
    while (!headerValue.empty()) {
        auto comma = headerValue.find(',');
        if (equalsIgnoreCase(trimSpace(headerValue.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        headerValue.remove_prefix(comma + 1);
    }
    return false;
}

std::string_view HeaderMap::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (equalsIgnoreCase(f.name, name)) return f.value;
    return {};
}

bool HeaderMap::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); });
}

std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_)
        if (equalsIgnoreCase(f.name, name)) out.push_back(f.value);
    return out;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
    fields_.push_back({canonicalHeaderKey(name), std::string(value)});
}

void HeaderMap::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void HeaderMap::remove(std::string_view name) {
    std::erase_if(fields_, [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); });
}

}  // namespace junction::http
