#pragma once
// An ordered list of header fields with case-insensitive lookup, as received
// or as to be sent. Names are stored in canonical form ("X-Api-Key").
#include <algorithm>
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

// Compares the lengths first, inline: most names a lookup passes differ in length.
bool equalsIgnoreCaseSameLength(const char* a, const char* b, std::size_t length);
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && equalsIgnoreCaseSameLength(a.data(), b.data(), a.size());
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
    // Removes the fields `drop` is true of (it is asked once about each); they become spares.
    template <class Drop>
    void removeIf(Drop drop) {
        auto live = fields_.begin() + static_cast<std::ptrdiff_t>(size_);
        size_ = static_cast<std::size_t>(std::remove_if(fields_.begin(), live, drop) - fields_.begin());
    }
    void clear() { size_ = 0; }
    // Room for `count` fields, so that adding up to that many moves none.
    void reserve(std::size_t count) { fields_.reserve(count); }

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
