#pragma once
// Reading request cookies from the Cookie header lines.
#include <optional>
#include <string_view>

#include "http/header_map.hpp"

namespace junction::routing {

// The value of the first well-formed cookie called `name`, scanning the
// Cookie lines in order and each line's pairs from left to right. A value's
// surrounding double quotes are removed; malformed pairs are skipped.
std::optional<std::string_view> findCookie(const http::HeaderMap& headers, std::string_view name);

}  // namespace junction::routing
