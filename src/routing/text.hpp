#pragma once
// Text helpers for configured names and header values.
#include <string_view>

namespace junction::routing {

// `text` without leading and trailing Unicode white space (UTF-8).
std::string_view trimSpace(std::string_view text);

}  // namespace junction::routing
