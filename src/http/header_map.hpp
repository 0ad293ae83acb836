#pragma once
// An ordered list of header fields with case-insensitive lookup, as received
// or as to be sent. Names are stored in canonical form ("X-Api-Key").
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace junction::http {

// First letter and every letter after a hyphen upper case, the rest lower
// case; a name holding a character a header name may not contain is returned
// unchanged.
std::string canonicalHeaderKey(std::string_view name);

// The canonical form of the name of a field the parser recognised, given by
// the parser's field number, found without looking at its letters; empty
// for a field the parser does not know.
std::string_view canonicalNameOf(unsigned knownField);

// Whether `text` is a token (RFC 9110): a valid method or header name.
bool isToken(std::string_view text);

// Inline, as names are compared by the dozen for every message and most
// differ in length, which is then all a comparison costs.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
    return true;
}

// `value` without the spaces and tabs a header value may carry around it.
std::string_view trimHeaderSpace(std::string_view value);

// True when the comma-separated header value lists `token` (case ignored).
bool hasToken(std::string_view headerValue, std::string_view token);

struct HeaderField {
    std::string name;
    std::string value;
};

class HeaderMap {
public:
    using const_iterator = std::vector<HeaderField>::const_iterator;

    HeaderMap() = default;
    HeaderMap(const HeaderMap& other) : fields_(other.begin(), other.end()), size_(other.size_) {}
    HeaderMap(HeaderMap&& other) noexcept : fields_(std::move(other.fields_)), size_(std::exchange(other.size_, 0)) {}
    HeaderMap& operator=(const HeaderMap& other);
    HeaderMap& operator=(HeaderMap&& other) noexcept;

    // The first value under `name`, or empty.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;

    // Appends a field; the name is canonicalised.
    void add(std::string_view name, std::string_view value);
    // Appends a field whose name is canonical already, such as one taken
    // from another map.
    void addCanonical(std::string_view name, std::string_view value);
    // Replaces every value under `name` by this one.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    void clear() { size_ = 0; }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    const_iterator begin() const { return fields_.begin(); }
    const_iterator end() const { return fields_.begin() + static_cast<std::ptrdiff_t>(size_); }

private:
    // The first size_ fields are the map; the ones after them are spares
    // whose strings keep their memory, so that a map cleared and filled
    // again for every message allocates nothing once warm.
    std::vector<HeaderField> fields_;
    std::size_t size_ = 0;
};

}  // namespace junction::http
