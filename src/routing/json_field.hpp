#pragma once
// Looking up one field of a JSON document, as body routes compare it.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace junction::routing {

// The value at the member path `field` of the JSON document `data`, as text:
// a string's unescaped text, a number as the shortest positional decimal of
// its double, "true"/"false", "" for null. Nothing for an array or object, a
// missing member, or a document that does not decode (invalid JSON, trailing
// bytes, a number beyond the range of a double). A repeated member name
// counts by its last occurrence.
std::optional<std::string> lookupJSONField(std::string_view data, std::span<const std::string> field);

}  // namespace junction::routing
