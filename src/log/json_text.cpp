#include "log/json_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "log/format.hpp"

namespace junction {

namespace {

// Printable ASCII that stands for itself in the quoted string.
bool isPlain(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&'; }

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        // Runs of plain characters, most text, are copied whole.
        std::size_t plainEnd = i;
        while (plainEnd < text.size() && isPlain(text[plainEnd])) ++plainEnd;
        out.append(text, i, plainEnd - i);
        i = plainEnd;
        if (i == text.size()) break;
        char32_t rune = 0;
        std::size_t len = decodeRune(text, i, rune);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        switch (rune) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': case 0x2028: case 0x2029:
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(rune));
            break;
        default:
            if (rune < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(rune));
            else
                out.append(text, i, len);
        }
        i += len;
    }
    out += '"';
}

}  // namespace junction
