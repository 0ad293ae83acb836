#pragma once
// Unicode-aware text helpers for configured names, values and host names.
#include <string>
#include <string_view>

namespace junction {

// `text` without Unicode white space at either end.
std::string_view trimSpace(std::string_view text);

// Full Unicode lower-casing of UTF-8 text; invalid bytes become U+FFFD.
std::string toLower(std::string_view text);

}  // namespace junction
