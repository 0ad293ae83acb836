#pragma once
// The admin web console: one self-contained HTML document, built into the
// program from page.html so that it is served from memory.
#include <string_view>

namespace junction::admin {

// The page's bytes, unchanged from page.html.
std::string_view adminPage();

}  // namespace junction::admin
