#pragma once
// JSON string literals as the program writes them (config.json, the status
// report): HTML-sensitive characters escaped, invalid UTF-8 replaced.
#include <string>
#include <string_view>

namespace junction::config {

// Appends `text` as a quoted JSON string: \" \\ \b \f \n \r \t, other control
// bytes as \u00xx, < > & as \u003c \u003e \u0026, U+2028 and U+2029 escaped,
// each invalid UTF-8 byte as \ufffd; everything else as it is.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace junction::config
