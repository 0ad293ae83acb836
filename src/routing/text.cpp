#include "routing/text.hpp"

#include <array>

namespace junction::routing {
namespace {

// Every Unicode White_Space character, in UTF-8. The list is short and fixed,
// so matching encoded forms avoids decoding the text.
constexpr std::array<std::string_view, 25> whiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::size_t leadingSpace(std::string_view text) {
    for (auto space : whiteSpace)
        if (text.starts_with(space)) return space.size();
    return 0;
}

std::size_t trailingSpace(std::string_view text) {
    for (auto space : whiteSpace)
        if (text.ends_with(space)) return space.size();
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
    while (auto n = leadingSpace(text)) text.remove_prefix(n);
    while (auto n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

}  // namespace junction::routing
