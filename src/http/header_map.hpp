#pragma once
// An ordered list of header fields with case-insensitive lookup, as received
// or as to be sent. Names are stored in canonical form ("X-Api-Key").
#include <string>
#include <string_view>
#include <vector>

namespace junction::http {

// First letter and every letter after a hyphen upper case, the rest lower
// case; a name holding a character a header name may not contain is returned
// unchanged.
std::string canonicalHeaderKey(std::string_view name);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// True when the comma-separated header value lists `token` (case ignored).
bool hasToken(std::string_view headerValue, std::string_view token);

struct HeaderField {
    std::string name;
    std::string value;
};

class HeaderMap {
public:
    using const_iterator = std::vector<HeaderField>::const_iterator;

    // The first value under `name`, or empty.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;

    // Appends a field; the name is canonicalised.
    void add(std::string_view name, std::string_view value);
    // Replaces every value under `name` by this one.
    void set(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    void clear() { fields_.clear(); }

    bool empty() const { return fields_.empty(); }
    std::size_t size() const { return fields_.size(); }
    const_iterator begin() const { return fields_.begin(); }
    const_iterator end() const { return fields_.end(); }

private:
    std::vector<HeaderField> fields_;
};

}  // namespace junction::http
