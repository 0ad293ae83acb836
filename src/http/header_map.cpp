/*
 * Stores header fields in arrival order in the leading slots of a vector and reuses the slots
 * behind them before growing it. Adding a field rewrites its name in canonical form, while lookups
 * scan linearly and ignore case, so they accept any spelling. One table of token characters
 * decides both what counts as a token and whether a name may be rewritten.
 */
#include "http/header_map.hpp"

#include <algorithm>
#include <array>

#include <boost/beast/http/field.hpp>

namespace junction::http {
namespace {

// A table: every header name of every message passes through here.
constexpr auto tokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
    return table;
}();

bool isTokenChar(unsigned char c) { return tokenChars[c]; }

// Canonicalises in place; see canonicalHeaderKey. Most names arrive in
// canonical form already: one pass finds that out without writing.
void canonicalize(std::string& name) {
    // `upper` is true at the start and after each hyphen. For "x-api-KEY" the first pass meets a
    // lower-case 'x' and clears `canonical`; the second then writes "X-Api-Key".
    bool upper = true, canonical = true;
    for (char c : name) {
        // Leaving here, before anything is written, keeps an invalid name wholly unchanged.
        if (!isTokenChar(static_cast<unsigned char>(c))) return;
        if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) canonical = false;
        upper = c == '-';
    }
    if (canonical) return;
    upper = true;
    for (char& c : name) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
        upper = c == '-';
    }
}

}  // namespace

std::string_view canonicalNameOf(unsigned knownField) {
    namespace http = boost::beast::http;
    constexpr auto count = static_cast<unsigned>(http::field::xref) + 1;
    static const auto names = [] {
        std::array<std::string, count> table;
        // Entry 0, the parser's number for an unknown field, stays empty. The table is static, so
        // the views handed out stay valid after the call.
        for (unsigned f = 1; f < count; ++f)
            table[f] = canonicalHeaderKey(http::to_string(static_cast<http::field>(f)));
        return table;
    }();
    return knownField < count ? std::string_view(names[knownField]) : std::string_view();
}

bool isToken(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string canonicalHeaderKey(std::string_view name) {
    std::string out(name);
    canonicalize(out);
    return out;
}

std::string_view trimHeaderSpace(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

bool hasToken(std::string_view headerValue, std::string_view token) {
    while (!headerValue.empty()) {
        auto comma = headerValue.find(',');
        // Without a comma, `substr` takes the whole rest. In "keep-alive, Upgrade" the second
        // piece is " Upgrade", which matches "upgrade" once trimmed.
        if (equalsIgnoreCase(trimHeaderSpace(headerValue.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        headerValue.remove_prefix(comma + 1);
    }
    return false;
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
    // Without this check, clear() would empty the source too and the loop would copy nothing.
    if (this == &other) return *this;
    clear();
    for (const auto& field : other) {
        if (size_ == fields_.size()) fields_.emplace_back();
        fields_[size_].name = field.name;
        fields_[size_].value = field.value;
        ++size_;
    }
    return *this;
}

HeaderMap& HeaderMap::operator=(HeaderMap&& other) noexcept {
    fields_ = std::move(other.fields_);
    // The source's count must drop to zero along with its vector, as end() is computed from size_
    // and may not pass the stored fields.
    size_ = std::exchange(other.size_, 0);
    other.fields_.clear();
    return *this;
}

// The view points into the stored field, so it holds only until that field changes. A field with
// an empty value looks like a missing one here; has() tells them apart.
std::string_view HeaderMap::get(std::string_view name) const {
    for (const auto& f : *this)
        if (equalsIgnoreCase(f.name, name)) return f.value;
    return {};
}

bool HeaderMap::has(std::string_view name) const {
    return std::any_of(begin(), end(), [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); });
}

std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& f : *this)
        if (equalsIgnoreCase(f.name, name)) out.push_back(f.value);
    return out;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
    addCanonical(name, value);
    canonicalize(fields_[size_ - 1].name);
}

// `name` and `value` must not point into this map, since growing the vector can move its strings.
void HeaderMap::addCanonical(std::string_view name, std::string_view value) {
    if (size_ == fields_.size()) fields_.emplace_back();
    auto& field = fields_[size_++];
    field.name.assign(name);
    field.value.assign(value);
}

// The new field goes to the end, even if the one it replaces stood earlier.
void HeaderMap::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

// The removed fields become spares behind the kept ones.
void HeaderMap::remove(std::string_view name) {
    auto live = fields_.begin() + static_cast<std::ptrdiff_t>(size_);
    // The search stops at `live`, so old spares are neither matched nor counted: three live fields
    // with one match leave size_ at 2.
    auto kept =
        std::remove_if(fields_.begin(), live, [&](const HeaderField& f) { return equalsIgnoreCase(f.name, name); });
    size_ = static_cast<std::size_t>(kept - fields_.begin());
}

}  // namespace junction::http
