#pragma once
// JSON string escaping shared by config.json, the admin API's replies and
// the access log.
#include <cstddef>
#include <string>
#include <string_view>

namespace junction {

// Appends text as a quoted JSON string: <, > and & as \u003c, \u003e and
// \u0026, U+2028 and U+2029 escaped, control characters escaped, and each
// invalid UTF-8 byte as \ufffd, so the result is valid UTF-8 and safe to
// embed in an HTML page.
void appendJsonString(std::string& out, std::string_view text);

// The same written at `out`, which must have room for
// maxJsonStringSize(text.size()) bytes; returns where the string ends.
char* writeJsonString(char* out, std::string_view text);
// Every byte escaped as \uXXXX, and the quotes.
constexpr std::size_t maxJsonStringSize(std::size_t textSize) { return 6 * textSize + 2; }

}  // namespace junction
